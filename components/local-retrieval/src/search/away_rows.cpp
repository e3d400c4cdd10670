#include "search/away_rows.hpp"

#include <optional>

#include "local-retrieval/dense_index/dense_index.hpp"
#include "search/vector_copy.hpp"
#include "store/connection_context.hpp"

namespace bv::local_retrieval {

namespace {

// What was read, with what was away and the row changes it was read at.
struct AwayCache {
  std::set<std::string, std::less<>> sources;
  std::map<std::string, std::vector<std::string>, std::less<>> dirs;
  VectorCopyKey key;
  std::shared_ptr<const AwayRows> rows;
};

DbResult<std::shared_ptr<const AwayRows>> read_away_rows(RetrievalStore& store, const Unreachable& away,
                                                         bool with_ids) {
  auto rows = std::make_shared<AwayRows>();
  rows->whole = away.sources;
  rows->with_ids = with_ids;
  for (const auto& [source_id, dirs] : away.dirs) {
    if (away.sources.contains(source_id)) continue;
    ChunkIdSet ids;
    bool any = false;
    for (const auto& dir : dirs) {
      // The paths below dir are those from "dir/" up to "dir0": '0' follows '/'.
      LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                                "SELECT c.rowid, c.id, q.qid FROM chunks c LEFT JOIN chunk_quant q ON "
                                                "q.source_id = c.source_id AND q.chunk_id = c.id WHERE c.source_id = ?1 "
                                                "AND c.relative_path >= ?2 AND c.relative_path < ?3"));
      st.bind(1, source_id).bind(2, dir + "/").bind(3, dir + "0");
      for (;;) {
        LR_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        const std::int64_t rowid = st.integer(0);
        std::string id = with_ids ? st.text(1) : std::string();
        const std::optional<std::int64_t> qid = st.opt_integer(2);
        LR_TRY(st.check());
        if (rowid >= 0) set_bit(rows->rowid_bits, rowid);
        if (qid && *qid >= 0) set_bit(rows->qid_bits, *qid);
        if (with_ids) ids.insert(std::move(id));
        any = true;
      }
    }
    if (!any) continue;
    rows->below.insert(source_id);
    if (with_ids) rows->chunk_ids.emplace(source_id, std::move(ids));
  }
  return std::shared_ptr<const AwayRows>(std::move(rows));
}

}  // namespace

namespace search_rows {

DbResult<std::shared_ptr<const AwayRows>> away_rows(RetrievalStore& store, const Unreachable& away,
                                                    bool with_ids) {
  if (away.empty()) return std::shared_ptr<const AwayRows>{};
  // Any change of a chunk row moves the key: the rows below a directory are
  // as they were while it stays.
  LR_TRY_ASSIGN(const auto key, vector_copy_key(store));
  auto& cached = store.context().away_cache;
  if (key && cached) {
    const auto& last = *std::static_pointer_cast<const AwayCache>(cached);
    if (last.key == *key && last.sources == away.sources && last.dirs == away.dirs &&
        (!with_ids || last.rows->with_ids)) {
      return last.rows;
    }
  }
  LR_TRY_ASSIGN(auto rows, read_away_rows(store, away, with_ids));
  if (key) {
    cached = std::make_shared<const AwayCache>(AwayCache{away.sources, away.dirs, *key, rows});
  } else {
    cached.reset();
  }
  return rows;
}

}  // namespace search_rows

bool DenseAway::below_qid(std::int64_t qid) const { return rows && bit_set(rows->qid_bits, qid); }

bool DenseAway::below_chunk(std::string_view source_id, std::string_view chunk_id) const {
  if (!rows) return false;
  const auto it = rows->chunk_ids.find(source_id);
  return it != rows->chunk_ids.end() && it->second.contains(chunk_id);
}

DbResult<DenseAway> dense_away(RetrievalStore& store, std::span<const std::string> source_ids,
                               const Unreachable& away, bool by_chunk_id) {
  DenseAway out;
  LR_TRY_ASSIGN(out.rows, search_rows::away_rows(store, away, by_chunk_id));
  if (!out.rows) return out;
  out.slots.assign(source_ids.size(), DenseAway::Shown);
  for (std::size_t s = 0; s < source_ids.size(); ++s) {
    if (out.rows->whole.contains(source_ids[s])) {
      out.slots[s] = DenseAway::Whole;
    } else if (out.rows->below.contains(source_ids[s])) {
      out.slots[s] = DenseAway::Below;
    }
  }
  return out;
}

}  // namespace bv::local_retrieval

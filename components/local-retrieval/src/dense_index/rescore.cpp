#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>

#include "local-retrieval/dense_index/dense_index.hpp"
#include "local-retrieval/quant.hpp"
#include "local-retrieval/search/arms.hpp"
#include "search/chunk_rows.hpp"
#include "search/ordering.hpp"
#include "store/chunk_text.hpp"
#include "store/sqlite.hpp"

namespace bv::local_retrieval {
namespace {

constexpr const char *INT8_SQL =
    "SELECT rowid, int8, scale FROM chunk_quant WHERE rowid IN ({})";
// The winners' chunk rows.
constexpr const char *FLOAT_SQL_BY_QID =
    "SELECT q.rowid, c.id, c.source_id, c.relative_path, c.text, "
    "c.context_header, c.origin, c.page, "
    "c.code_language, c.code_line_start, c.code_line_end, c.read_with_cloud "
    "FROM chunk_quant q JOIN chunks c ON "
    "c.source_id = q.source_id AND c.id = q.chunk_id WHERE q.rowid IN ({})";

} // namespace

DbResult<std::vector<SearchHit>>
dense_rescore(RetrievalStore &store, const QuantIndex &index,
              std::span<const float> query, std::size_t limit, const Pins &pins,
              std::size_t shortlist, std::size_t rescore, unsigned threads) {
  if (query.empty() || index.size() == 0)
    return std::vector<SearchHit>{};
  const auto positions = dense_scan(index, query, pins, shortlist, threads);
  return dense_rescore_shortlist(store, index, query, limit, positions,
                                 rescore);
}

namespace {

constexpr const char *VECTORS_SQL =
    "SELECT q.rowid, v.embedding FROM chunk_quant q JOIN chunks c ON "
    "c.source_id = q.source_id AND c.id = q.chunk_id JOIN chunk_vectors v ON "
    "v.source_id = q.source_id AND v.chunk_id = q.chunk_id WHERE q.rowid IN "
    "({})";

// A candidate of the int8 or float stage. `batch` is the batch of at most
// ROWID_BATCH the stage's list would put it in: the rows of one statement
// come in ascending qid, so (batch, qid) is the order a batch-by-batch read
// of the list meets them in, which is the order of equal scores.
template <typename Score> struct Candidate {
  Score score;
  std::int64_t qid;
  std::size_t batch;
};

template <typename Score>
bool ranks_before(const Candidate<Score> &a, const Candidate<Score> &b) {
  if (search_order::higher_first_nan_last(a.score, b.score))
    return true;
  if (search_order::higher_first_nan_last(b.score, a.score))
    return false;
  return a.batch != b.batch ? a.batch < b.batch : a.qid < b.qid;
}

// (qid, batch) of each entry of a ranked list, sorted by qid: the stage reads
// them in storage order, ROWID_BATCH to a statement.
std::vector<std::pair<std::int64_t, std::size_t>>
in_storage_order(std::vector<std::int64_t> ranked) {
  std::vector<std::pair<std::int64_t, std::size_t>> out;
  out.reserve(ranked.size());
  for (std::size_t k = 0; k < ranked.size(); ++k)
    out.emplace_back(ranked[k], k / ROWID_BATCH);
  std::sort(out.begin(), out.end());
  return out;
}

// Runs `text` over the qids in batches and hands each row with the batch of
// its qid to `row`.
template <typename Row>
DbResult<void>
read_batches(RetrievalStore &store, const char *text,
             const std::vector<std::pair<std::int64_t, std::size_t>> &wanted,
             Row row) {
  for (std::size_t start = 0; start < wanted.size(); start += ROWID_BATCH) {
    const std::size_t n = std::min(ROWID_BATCH, wanted.size() - start);
    LR_TRY_ASSIGN(auto st,
                  sql::Stmt::prepare(store, fmt::format(fmt::runtime(text),
                                                        dense_placeholders(n))));
    for (std::size_t k = 0; k < n; ++k)
      st.bind(static_cast<int>(k + 1), wanted[start + k].first);
    const auto first = wanted.begin() + static_cast<std::ptrdiff_t>(start);
    const auto last = first + static_cast<std::ptrdiff_t>(n);
    for (;;) {
      LR_TRY_ASSIGN(bool more, st.step());
      if (!more)
        break;
      const std::int64_t qid = sqlite3_column_int64(st.raw(), 0);
      const auto at = std::lower_bound(
          first, last, std::pair<std::int64_t, std::size_t>{qid, 0});
      LR_TRY(row(st, at != last && at->first == qid ? at->second : 0));
    }
  }
  return {};
}

DbResult<std::vector<SearchHit>>
rescore_in_snapshot(RetrievalStore &store, const QuantIndex &index,
                    std::span<const float> query, std::size_t limit,
                    std::span<const std::uint64_t> positions,
                    std::size_t rescore) {
  const auto q8 = int8_code(query);
  std::vector<std::int64_t> shortlisted;
  shortlisted.reserve(positions.size());
  for (auto p : positions)
    shortlisted.push_back(index.qids[p]);
  std::vector<Candidate<float>> int8_candidates;
  int8_candidates.reserve(positions.size());
  LR_TRY(read_batches(
      store, INT8_SQL, in_storage_order(std::move(shortlisted)),
      [&](sql::Stmt &st, std::size_t batch) -> DbResult<void> {
        const auto qid = st.integer(0);
        if (sqlite3_column_type(st.raw(), 1) != SQLITE_BLOB)
          (void)st.blob(1); // records the type error
        const auto *codes =
            static_cast<const std::int8_t *>(sqlite3_column_blob(st.raw(), 1));
        const auto bytes =
            static_cast<std::size_t>(sqlite3_column_bytes(st.raw(), 1));
        const double scale = st.real(2);
        LR_TRY(st.check());
        const std::size_t len = std::min(bytes, q8.codes.size());
        std::int32_t dot = 0;
        for (std::size_t i = 0; i < len; ++i)
          dot += std::int32_t{q8.codes[i]} * std::int32_t{codes[i]};
        const float score =
            static_cast<float>(dot) * q8.scale * static_cast<float>(scale);
        int8_candidates.push_back({score, qid, batch});
        return {};
      }));
  std::sort(int8_candidates.begin(), int8_candidates.end(),
            ranks_before<float>);
  if (int8_candidates.size() > rescore)
    int8_candidates.resize(rescore);

  // The float stage reads only the kept rows' vectors (the chunk rows through
  // their key alone), and the chunk rows of the winners after.
  std::vector<std::int64_t> kept;
  kept.reserve(int8_candidates.size());
  for (const auto &c : int8_candidates)
    kept.push_back(c.qid);
  std::vector<Candidate<double>> float_candidates;
  float_candidates.reserve(kept.size());
  LR_TRY(read_batches(
      store, VECTORS_SQL, in_storage_order(std::move(kept)),
      [&](sql::Stmt &st, std::size_t batch) -> DbResult<void> {
        const auto qid = st.integer(0);
        const auto embedding = blob_to_floats(st.blob(1));
        LR_TRY(st.check());
        const double cosine = embedding.size() == query.size()
                                  ? search_cosine(query, embedding)
                                  : 0.0;
        float_candidates.push_back({cosine, qid, batch});
        return {};
      }));
  std::sort(float_candidates.begin(), float_candidates.end(),
            ranks_before<double>);
  if (float_candidates.size() > limit)
    float_candidates.resize(limit);

  std::vector<std::pair<std::int64_t, std::size_t>> winners;
  winners.reserve(float_candidates.size());
  for (std::size_t k = 0; k < float_candidates.size(); ++k)
    winners.emplace_back(float_candidates[k].qid, k);
  std::sort(winners.begin(), winners.end());
  std::vector<std::optional<SearchHit>> by_rank(float_candidates.size());
  // Every winner in one batch: the rank stands where the batch would.
  std::vector<std::pair<std::int64_t, std::size_t>> wanted;
  for (const auto &w : winners) wanted.emplace_back(w.first, 0);
  LR_TRY(read_batches(
      store, FLOAT_SQL_BY_QID, wanted,
      [&](sql::Stmt &st, std::size_t) -> DbResult<void> {
        const auto qid = st.integer(0);
        SearchHit h;
        h.id = st.text(1);
        h.source_id = st.text(2);
        h.relative_path = st.text(3);
        h.text = st.text(4);
        h.context_header = st.text(5);
        h.origin = st.text(6);
        LR_TRY(st.check());
        LR_TRY_ASSIGN(h.page, search_rows::read_opt_u32(st, 7));
        auto language = st.opt_text(8);
        LR_TRY_ASSIGN(auto line_start, search_rows::read_opt_u32(st, 9));
        LR_TRY_ASSIGN(auto line_end, search_rows::read_opt_u32(st, 10));
        h.read_with_cloud = st.integer(11) != 0;
        LR_TRY(st.check());
        h.code = code_span_from_columns(language, line_start, line_end);
        const auto at = std::lower_bound(
            winners.begin(), winners.end(),
            std::pair<std::int64_t, std::size_t>{qid, 0});
        if (at != winners.end() && at->first == qid)
          by_rank[at->second] = std::move(h);
        return {};
      }));
  std::vector<SearchHit> hits;
  hits.reserve(by_rank.size());
  for (auto &h : by_rank)
    if (h)
      hits.push_back(std::move(*h));
  return hits;
}

} // namespace

DbResult<std::vector<SearchHit>>
dense_rescore_shortlist(RetrievalStore &store, const QuantIndex &index,
                        std::span<const float> query, std::size_t limit,
                        std::span<const std::uint64_t> positions,
                        std::size_t rescore) {
  if (query.empty() || positions.empty())
    return std::vector<SearchHit>{};
  // One read snapshot for both stages: the statements share its locks
  // rather than taking their own.
  if (sqlite3_get_autocommit(store.db()) == 0)
    return rescore_in_snapshot(store, index, query, limit, positions, rescore);
  LR_TRY_ASSIGN(auto read, sql::Transaction::begin(store.db()));
  LR_TRY_ASSIGN(auto hits, rescore_in_snapshot(store, index, query, limit,
                                               positions, rescore));
  LR_TRY(read.commit());
  return hits;
}

} // namespace bv::local_retrieval

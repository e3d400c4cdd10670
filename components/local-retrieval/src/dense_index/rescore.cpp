/*
 * Turns positions in the quantised index into ranked search hits by scoring them twice against
 * rows read from SQLite, each time on fewer candidates and finer values. dense_rescore gets the
 * positions from dense_scan and passes them to dense_rescore_shortlist, which makes sure a
 * transaction is open and runs both stages in rescore_in_snapshot. With shortlist 1000, rescore
 * 100 and limit 10, up to 1000 int8 codes are read, then 100 float vectors with their text, and 10
 * hits come back. A database error at any point returns early, without partial hits.
 */
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>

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
// Columns are read by number in rescore_in_snapshot (0 to 11, the embedding at 6), so a change to
// this list must be matched there. The inner joins drop an entry whose chunk or vector row is
// gone.
constexpr const char *FLOAT_SQL =
    "SELECT c.id, c.source_id, c.relative_path, c.text, c.context_header, "
    "c.origin, v.embedding, c.page, "
    "c.code_language, c.code_line_start, c.code_line_end, c.read_with_cloud "
    "FROM chunk_quant q JOIN chunks c ON "
    "c.source_id = q.source_id AND c.id = q.chunk_id JOIN chunk_vectors v ON "
    "v.source_id = q.source_id AND "
    "v.chunk_id = q.chunk_id WHERE q.rowid IN ({})";

} // namespace

DbResult<std::vector<SearchHit>>
dense_rescore(RetrievalStore &store, const QuantIndex &index,
              std::span<const float> query, std::size_t limit, const Pins &pins,
              std::size_t shortlist, std::size_t rescore, unsigned threads,
              const Unreachable &away) {
  if (query.empty() || index.size() == 0)
    return std::vector<SearchHit>{};
  // Built before the scan because the scan itself has to pass over hidden entries: filtering them
  // afterwards would leave the shortlist short.
  LR_TRY_ASSIGN(const DenseAway hidden, dense_away(store, index.source_ids, away));
  const auto positions =
      dense_scan(index, query, pins, shortlist, threads,
                 DenseScanWay::Fastest, &hidden);
  return dense_rescore_shortlist(store, index, query, limit, positions,
                                 rescore);
}

namespace {

// Expects an open transaction. Without one, another connection could commit between two batches,
// and the stages would rank different states of the tables.
DbResult<std::vector<SearchHit>>
rescore_in_snapshot(RetrievalStore &store, const QuantIndex &index,
                    std::span<const float> query, std::size_t limit,
                    std::span<const std::uint64_t> positions,
                    std::size_t rescore) {

  const auto q8 = int8_code(query);
  struct Int8Candidate {
    float score;
    std::int64_t qid;
  };
  // Gathered in one pass, so the scattered reads of the index overlap
  // rather than each waiting inside a bind.
  std::vector<std::int64_t> qids(positions.size());
  // Positions have to come from this same index, since they are used directly as subscripts.
  for (std::size_t k = 0; k < positions.size(); ++k)
    qids[k] = index.qids[positions[k]];
  std::vector<Int8Candidate> int8_candidates;
  int8_candidates.reserve(positions.size());
  for (std::size_t start = 0; start < positions.size(); start += ROWID_BATCH) {
    // The last batch may be shorter, so the SQL is built per batch to match its count: 1200
    // positions at 500 a batch would give 500, 500 and 200.
    const std::size_t n = std::min(ROWID_BATCH, positions.size() - start);
    LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(
                               store, fmt::format(fmt::runtime(INT8_SQL),
                                                  dense_placeholders(n))));
    // SQLite numbers parameters from 1, hence k + 1.
    for (std::size_t k = 0; k < n; ++k)
      st.bind(static_cast<int>(k + 1), qids[start + k]);
    for (;;) {
      LR_TRY_ASSIGN(bool row, st.step());
      if (!row)
        break;
      // IN returns rows in no promised order and skips missing ids, so the row's own id is read
      // back rather than matched to k.
      const auto qid = st.integer(0);
      if (sqlite3_column_type(st.raw(), 1) != SQLITE_BLOB)
        (void)st.blob(1); // records the type error
      const auto *codes =
          static_cast<const std::int8_t *>(sqlite3_column_blob(st.raw(), 1));
      const auto bytes =
          static_cast<std::size_t>(sqlite3_column_bytes(st.raw(), 1));
      const double scale = st.real(2);
      // Must come before codes is used: for a value that is not a blob the pointer may be null.
      // The pointer also lasts only until the next step, so the dot product is taken now.
      LR_TRY(st.check());
      const std::int32_t dot =
          int8_dot(q8.codes, std::span<const std::int8_t>(codes, bytes));
      // Multiplying by both scales brings the integer product back to float range: a dot of 8000
      // with scales of 0.01 and 0.01 gives 0.8.
      const float score =
          static_cast<float>(dot) * q8.scale * static_cast<float>(scale);
      int8_candidates.push_back({score, qid});
    }
  }
  std::stable_sort(int8_candidates.begin(), int8_candidates.end(),
                   [](const auto &a, const auto &b) {
                     // A plain greater-than would not be a valid sort order if a score were NaN.
                     return search_order::higher_first_nan_last(a.score,
                                                                b.score);
                   });
  // Cutting here limits how many float vectors and texts are read. Entries the joins drop later
  // are not replaced from those cut.
  if (int8_candidates.size() > rescore)
    int8_candidates.resize(rescore);

  struct FloatCandidate {
    double cosine;
    SearchHit hit;
  };
  std::vector<FloatCandidate> float_candidates;
  float_candidates.reserve(int8_candidates.size());
  for (std::size_t start = 0; start < int8_candidates.size();
       start += ROWID_BATCH) {
    const std::size_t n = std::min(ROWID_BATCH, int8_candidates.size() - start);
    LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(
                               store, fmt::format(fmt::runtime(FLOAT_SQL),
                                                  dense_placeholders(n))));
    for (std::size_t k = 0; k < n; ++k)
      st.bind(static_cast<int>(k + 1), int8_candidates[start + k].qid);
    for (;;) {
      LR_TRY_ASSIGN(bool row, st.step());
      if (!row)
        break;
      SearchHit h;
      h.id = st.text(0);
      h.source_id = st.text(1);
      h.relative_path = st.text(2);
      h.text = st.text(3);
      h.context_header = st.text(4);
      h.origin = st.text(5);
      const auto embedding = blob_to_floats(st.blob(6));
      LR_TRY(st.check());
      LR_TRY_ASSIGN(h.page, search_rows::read_opt_u32(st, 7));
      auto language = st.opt_text(8);
      LR_TRY_ASSIGN(auto line_start, search_rows::read_opt_u32(st, 9));
      LR_TRY_ASSIGN(auto line_end, search_rows::read_opt_u32(st, 10));
      h.read_with_cloud = st.integer(11) != 0;
      LR_TRY(st.check());
      h.code = code_span_from_columns(language, line_start, line_end);
      // A stored vector of another length than the query cannot be compared, so its hit stays with
      // a cosine of 0.0, which ranks above any negative one.
      const double cosine = embedding.size() == query.size()
                                ? search_cosine(query, embedding)
                                : 0.0;
      float_candidates.push_back({cosine, std::move(h)});
    }
  }
  std::stable_sort(float_candidates.begin(), float_candidates.end(),
                   [](const auto &a, const auto &b) {
                     // Only the float cosine decides the final order; the int8 score is not
                     // carried over.
                     return search_order::higher_first_nan_last(a.cosine,
                                                                b.cosine);
                   });
  if (float_candidates.size() > limit)
    float_candidates.resize(limit);
  std::vector<SearchHit> hits;
  hits.reserve(float_candidates.size());
  for (auto &c : float_candidates)
    hits.push_back(std::move(c.hit));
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
  // Reached only when no transaction is open, as SQLite does not allow BEGIN inside another. A
  // caller's own transaction is used as it is and left for the caller to end.
  LR_TRY_ASSIGN(auto read, sql::Transaction::begin(store));
  LR_TRY_ASSIGN(auto hits, rescore_in_snapshot(store, index, query, limit,
                                               positions, rescore));
  // A failed commit returns its error instead of the hits.
  LR_TRY(read.commit());
  return hits;
}

} // namespace bv::local_retrieval

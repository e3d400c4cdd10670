// The exact vector arm: the statement over every stored vector, and the same
// arm from the dense cache's resident copy of those rows.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <unordered_set>

#include "local-retrieval/dense_index/dense_index.hpp"
#include "local-retrieval/search/arms.hpp"
#include "search/chunk_rows.hpp"
#include "search/ordering.hpp"
#include "search/vector_copy.hpp"

namespace bv::local_retrieval {

namespace {

// Cosine of the query against n stored values read by value(i), in 64-bit.
template <typename Value>
double cosine_of(std::span<const float> query, std::size_t n, Value value) {
  if (query.size() != n) return 0.0;
  double dot = 0.0, nq = 0.0, ne = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double q = query[i], e = value(i);
    dot += q * e;
    nq += q * q;
    ne += e * e;
  }
  if (nq == 0.0 || ne == 0.0) return 0.0;
  return dot / (std::sqrt(ne) * std::sqrt(nq));
}

// The stored little-endian floats in place, without copying the BLOB.
double cosine_of_blob(std::span<const float> query, const void* blob, int bytes) {
  const auto* p = static_cast<const unsigned char*>(blob);
  return cosine_of(query, static_cast<std::size_t>(bytes) / sizeof(float), [p](std::size_t i) {
    float f;
    std::memcpy(&f, p + i * sizeof(float), sizeof f);
    return f;
  });
}

struct Ranked {
  double similarity;
  std::size_t row;  // position among the visible rows, for the stable order
  SearchHit hit;
};

// A row of the resident copy while the winners are chosen.
struct Candidate {
  double similarity;
  std::size_t row;
};

// The final order: similarity descending, NaN last, equal similarities in row order.
template <typename R>
bool ranks_before(const R& a, const R& b) {
  if (search_order::higher_first_nan_last(a.similarity, b.similarity)) return true;
  if (search_order::higher_first_nan_last(b.similarity, a.similarity)) return false;
  return a.row < b.row;
}

}  // namespace

double search_cosine(std::span<const float> query, std::span<const float> embedding) {
  return cosine_of(query, embedding.size(), [&](std::size_t i) { return embedding[i]; });
}

DbResult<std::vector<SearchHit>> search_load_vector_hits(RetrievalStore& store, std::span<const float> query_vector,
                                                         std::size_t limit, const Pins& pins, const Unreachable& away) {
  if (query_vector.empty()) return std::vector<SearchHit>{};
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store.db(), vector_statement_text()));
  if (int n = sqlite3_bind_parameter_count(st.raw()); n != 0) {
    return std::unexpected(DbError{0, fmt::format("Wrong number of parameters passed to query. Got 0, needed {}", n)});
  }
  // The best `limit` rows so far as a heap, the one ranked last on top. Only
  // rows that enter it are turned into hits: the texts of the other rows are
  // never copied. Every row's column types are still checked.
  std::vector<Ranked> best;
  best.reserve(std::min<std::size_t>(limit, 4096) + 1);
  sqlite3_stmt* raw = st.raw();
  std::size_t visible_rows = 0;
  for (;;) {
    LR_TRY_ASSIGN(bool row, st.step());
    if (!row) break;
    if (!search_rows::row_types_fit(raw, search_rows::VECTOR_TAIL, true)) {
      // Reports the exact read error of the row.
      (void)st.blob(search_rows::EMBEDDING_COLUMN);
      LR_TRY(st.check());
      LR_TRY(search_rows::read_chunk_row(st, search_rows::VECTOR_TAIL));
      return std::unexpected(DbError{0, "Invalid column type in the vector rows"});
    }
    const std::string_view source(reinterpret_cast<const char*>(sqlite3_column_text(raw, 1)),
                                  static_cast<std::size_t>(sqlite3_column_bytes(raw, 1)));
    const std::optional<std::int64_t> removed =
        sqlite3_column_type(raw, 7) == SQLITE_NULL ? std::nullopt : std::optional(sqlite3_column_int64(raw, 7));
    if (!chunk_visible(pins, source, sqlite3_column_int64(raw, 6), removed)) continue;
    if (!away.empty()) {
      const std::string_view path(reinterpret_cast<const char*>(sqlite3_column_text(raw, 2)),
                                  static_cast<std::size_t>(sqlite3_column_bytes(raw, 2)));
      if (away.hides(source, path)) continue;
    }
    const int col = search_rows::EMBEDDING_COLUMN;
    Ranked r{cosine_of_blob(query_vector, sqlite3_column_blob(raw, col), sqlite3_column_bytes(raw, col)),
             visible_rows++, {}};
    if (limit == 0 || (best.size() == limit && !ranks_before<Ranked>(r, best.front()))) continue;
    LR_TRY_ASSIGN(auto mapped, search_rows::read_chunk_row(st, search_rows::VECTOR_TAIL));
    r.hit = std::move(mapped.hit);
    if (best.size() == limit) {
      std::pop_heap(best.begin(), best.end(), ranks_before<Ranked>);
      best.pop_back();
    }
    best.push_back(std::move(r));
    std::push_heap(best.begin(), best.end(), ranks_before<Ranked>);
  }
  std::sort_heap(best.begin(), best.end(), ranks_before<Ranked>);
  std::vector<SearchHit> hits;
  hits.reserve(best.size());
  for (auto& r : best) hits.push_back(std::move(r.hit));
  return hits;
}


namespace {

// The visible rows' `limit` best by the arm's order, best first.
std::vector<Candidate> resident_winners(const VectorCopy& copy, std::span<const float> query, std::size_t limit,
                                        const Pins& pins, const DenseAway& away) {
  std::vector<Candidate> best;
  if (limit == 0) return best;
  // The pin of each source, looked up once: visibility as chunk_visible has it.
  std::vector<std::optional<std::int64_t>> pin_of(copy.source_ids.size());
  if (pins && !pins->empty()) {
    for (std::size_t s = 0; s < pin_of.size(); ++s) {
      if (auto it = pins->find(copy.source_ids[s]); it != pins->end()) pin_of[s] = it->second;
    }
  }
  const std::vector<double> sims = vector_copy_similarities(copy, query);
  best.reserve(std::min<std::size_t>(limit, copy.rows()) + 1);
  for (std::size_t r = 0; r < copy.rows(); ++r) {
    const auto& removed = copy.version_removed[r];
    const auto& pin = pin_of[copy.slots[r]];
    const bool visible = pin ? copy.version_added[r] <= *pin && (!removed || *removed > *pin) : !removed;
    if (!visible) continue;
    const Candidate c{sims[r], r};
    if (best.size() == limit && !ranks_before(c, best.front())) continue;
    // Asked only of a row that would be among the winners.
    const std::uint32_t slot = copy.slots[r];
    if (away.hides_chunk(slot, copy.source_ids[slot], copy.chunk_id(r))) continue;
    if (best.size() == limit) {
      std::pop_heap(best.begin(), best.end(), ranks_before<Candidate>);
      best.pop_back();
    }
    best.push_back(c);
    std::push_heap(best.begin(), best.end(), ranks_before<Candidate>);
  }
  std::sort_heap(best.begin(), best.end(), ranks_before<Candidate>);
  return best;
}

// The winners' chunk rows; none when one is gone or its versions moved,
// which only a copy out of step sees.
DbResult<std::optional<std::vector<SearchHit>>> winner_rows(RetrievalStore& store, const VectorCopy& copy,
                                                           std::span<const Candidate> winners) {
  static const std::string row_text =
      fmt::format("SELECT {}, {} FROM chunks c WHERE c.source_id = ?1 AND c.id = ?2", search_rows::HEAD_COLUMNS,
                  search_rows::TAIL_COLUMNS);
  std::vector<SearchHit> hits;
  hits.reserve(winners.size());
  for (const auto& w : winners) {
    LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store, row_text));
    st.bind(1, copy.source_ids[copy.slots[w.row]]).bind(2, copy.chunk_id(w.row));
    LR_TRY_ASSIGN(bool found, st.step());
    if (!found) return std::optional<std::vector<SearchHit>>{};
    LR_TRY_ASSIGN(auto row, search_rows::read_chunk_row(st, search_rows::FTS_TAIL));
    if (row.version_added != copy.version_added[w.row] || row.version_removed != copy.version_removed[w.row]) {
      return std::optional<std::vector<SearchHit>>{};
    }
    hits.push_back(std::move(row.hit));
  }
  return std::optional(std::move(hits));
}

}  // namespace

std::size_t DenseCache::vector_copy_bytes() {
  const auto copy = vector_copy();
  return copy ? copy->bytes() : 0;
}

DbResult<std::vector<SearchHit>> search_resident_vector_hits(RetrievalStore& store, DenseCache& cache,
                                                             std::span<const float> query_vector, std::size_t limit,
                                                             const Pins& pins, const Unreachable& away) {
  if (query_vector.empty()) return std::vector<SearchHit>{};
  // Whatever keeps the copy from serving, the statement answers, with its
  // own error when there is one.
  auto statement = [&] { return search_load_vector_hits(store, query_vector, limit, pins, away); };
  if (!cache.resident_vectors()) return statement();
  const auto key = vector_copy_key(store);
  if (!key || !*key) return statement();
  std::shared_ptr<const VectorCopy> copy;
  {
    std::shared_ptr<const VectorCopy> retired;  // freed after the lock is released
    auto held = cache.lock_copy();
    if (held->copy && held->copy->key == **key) {
      copy = held->copy;
    } else {
      retired = std::move(held->copy);
      held->copy.reset();
      auto built = vector_copy_build(store);
      if (built && *built) held->copy = copy = std::make_shared<const VectorCopy>(std::move(**built));
    }
    if (copy) held->last_used = cache.clock_.now();
  }
  if (!copy) return statement();
  LR_TRY_ASSIGN(const DenseAway hidden, dense_away(store, copy->source_ids, away, true));
  const auto winners = resident_winners(*copy, query_vector, limit, pins, hidden);
  auto hits = winner_rows(store, *copy, winners);
  if (hits && *hits) return std::move(**hits);
  cache.drop_vector_copy();
  return statement();
}

}  // namespace bv::local_retrieval

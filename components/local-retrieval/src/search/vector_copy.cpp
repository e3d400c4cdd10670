#include "search/vector_copy.hpp"

#include <fmt/format.h>
#include <immintrin.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <map>

#include "search/chunk_rows.hpp"
#include "store/connection_context.hpp"

namespace bv::local_retrieval {
namespace {

constexpr const char* NOTE_FUNCTION = "bv_vector_note";

// Made anew (not IF NOT EXISTS) whenever the schema has changed: a trigger
// stays with the table it was made on, also when that table is renamed away
// and another is made under its name.
constexpr std::string_view NOTE_TRIGGERS = R"sql(
DROP TRIGGER IF EXISTS temp.vector_note_chunks_ai;
DROP TRIGGER IF EXISTS temp.vector_note_chunks_ad;
DROP TRIGGER IF EXISTS temp.vector_note_chunks_au;
DROP TRIGGER IF EXISTS temp.vector_note_vectors_ai;
DROP TRIGGER IF EXISTS temp.vector_note_vectors_ad;
DROP TRIGGER IF EXISTS temp.vector_note_vectors_au;
DROP TRIGGER IF EXISTS temp.vector_note_quant_ai;
DROP TRIGGER IF EXISTS temp.vector_note_quant_ad;
DROP TRIGGER IF EXISTS temp.vector_note_quant_au;
CREATE TEMP TRIGGER vector_note_chunks_ai AFTER INSERT ON main.chunks BEGIN SELECT bv_vector_note(); END;
CREATE TEMP TRIGGER vector_note_chunks_ad AFTER DELETE ON main.chunks BEGIN SELECT bv_vector_note(); END;
CREATE TEMP TRIGGER vector_note_chunks_au AFTER UPDATE ON main.chunks BEGIN SELECT bv_vector_note(); END;
CREATE TEMP TRIGGER vector_note_vectors_ai AFTER INSERT ON main.chunk_vectors BEGIN SELECT bv_vector_note(); END;
CREATE TEMP TRIGGER vector_note_vectors_ad AFTER DELETE ON main.chunk_vectors BEGIN SELECT bv_vector_note(); END;
CREATE TEMP TRIGGER vector_note_vectors_au AFTER UPDATE ON main.chunk_vectors BEGIN SELECT bv_vector_note(); END;
CREATE TEMP TRIGGER vector_note_quant_ai AFTER INSERT ON main.chunk_quant BEGIN SELECT bv_vector_note(); END;
CREATE TEMP TRIGGER vector_note_quant_ad AFTER DELETE ON main.chunk_quant BEGIN SELECT bv_vector_note(); END;
CREATE TEMP TRIGGER vector_note_quant_au AFTER UPDATE ON main.chunk_quant BEGIN SELECT bv_vector_note(); END;
)sql";

std::atomic<std::uint64_t> next_connection{1};

void note_change(sqlite3_context* ctx, int, sqlite3_value**) {
  static_cast<VectorCopyNotes*>(sqlite3_user_data(ctx))->changes.fetch_add(1, std::memory_order_relaxed);
  sqlite3_result_null(ctx);
}

DbResult<std::int64_t> pragma_value(RetrievalStore& store, const char* text) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store, text));
  return sql::single_integer(st);
}

// The note function once per connection, and its triggers again whenever
// the schema changed since they were made (a change that dropped them, or
// one that put another table under a name they watch). Outside a
// transaction only: a rollback would take the triggers with it.
DbResult<VectorCopyNotes*> attach_notes(RetrievalStore& store) {
  sqlite3* db = store.db();
  auto& notes = store.context().vector_notes;
  if (!notes) {
    VectorCopyNotes* n = &notes.emplace();
    n->connection = next_connection.fetch_add(1);
    // The context outlives the function: the store owns both.
    if (int rc = sqlite3_create_function_v2(db, NOTE_FUNCTION, 0, SQLITE_UTF8 | SQLITE_DIRECTONLY, n, note_change,
                                            nullptr, nullptr, nullptr);
        rc != SQLITE_OK) {
      notes.reset();
      return std::unexpected(sql::error_with_code(db, rc));
    }
  }
  // Temporary triggers leave the main schema's version as it is.
  LR_TRY_ASSIGN(const std::int64_t schema, pragma_value(store, "PRAGMA schema_version"));
  if (notes->triggers_schema != schema) {
    notes->triggers_schema.reset();
    LR_TRY(sql::exec(db, NOTE_TRIGGERS));
    notes->triggers_schema = schema;
  }
  return &*notes;
}

DbResult<VectorCopyKey> read_key(RetrievalStore& store, const VectorCopyNotes& n) {
  VectorCopyKey key;
  key.connection = n.connection;
  key.changes = n.changes.load(std::memory_order_relaxed);
  LR_TRY_ASSIGN(key.data_version, pragma_value(store, "PRAGMA data_version"));
  LR_TRY_ASSIGN(key.schema_version, pragma_value(store, "PRAGMA schema_version"));
  return key;
}

// Σ values² in 64-bit, in index order, as the arm's cosine sums it.
double sum_of_squares(const float* v, std::size_t n) {
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double e = v[i];
    s += e * e;
  }
  return s;
}

// The arm's cosine from a dot product and the two sums of squares.
double cosine_from(double dot, double nq, double ne) {
  if (nq == 0.0 || ne == 0.0) return 0.0;
  return dot / (std::sqrt(ne) * std::sqrt(nq));
}

constexpr std::size_t BLOCK = VectorCopy::BLOCK;

// Each lane's dot product sums its own products in index order, exactly as
// the one-row loop does; the lanes only run side by side. No multiply is
// fused with its add (neither function may use FMA).
void block_dots_plain(const float* block, const double* q, std::size_t n, double* dots) {
  double acc[BLOCK] = {};
  for (std::size_t i = 0; i < n; ++i) {
    const float* e = block + i * BLOCK;
    for (std::size_t j = 0; j < BLOCK; ++j) acc[j] += q[i] * static_cast<double>(e[j]);
  }
  std::memcpy(dots, acc, sizeof acc);
}

__attribute__((target("avx2"))) void block_dots_avx2(const float* block, const double* q, std::size_t n,
                                                     double* dots) {
  __m256d a0 = _mm256_setzero_pd(), a1 = _mm256_setzero_pd(), a2 = _mm256_setzero_pd(), a3 = _mm256_setzero_pd();
  for (std::size_t i = 0; i < n; ++i) {
    const float* e = block + i * BLOCK;
    const __m256d qi = _mm256_set1_pd(q[i]);
    const __m256 lo = _mm256_loadu_ps(e);
    const __m256 hi = _mm256_loadu_ps(e + 8);
    a0 = _mm256_add_pd(a0, _mm256_mul_pd(qi, _mm256_cvtps_pd(_mm256_castps256_ps128(lo))));
    a1 = _mm256_add_pd(a1, _mm256_mul_pd(qi, _mm256_cvtps_pd(_mm256_extractf128_ps(lo, 1))));
    a2 = _mm256_add_pd(a2, _mm256_mul_pd(qi, _mm256_cvtps_pd(_mm256_castps256_ps128(hi))));
    a3 = _mm256_add_pd(a3, _mm256_mul_pd(qi, _mm256_cvtps_pd(_mm256_extractf128_ps(hi, 1))));
  }
  _mm256_storeu_pd(dots, a0);
  _mm256_storeu_pd(dots + 4, a1);
  _mm256_storeu_pd(dots + 8, a2);
  _mm256_storeu_pd(dots + 12, a3);
}

using BlockDots = void (*)(const float*, const double*, std::size_t, double*);
BlockDots block_dots() {
  static const BlockDots f = __builtin_cpu_supports("avx2") ? block_dots_avx2 : block_dots_plain;
  return f;
}

}  // namespace

std::string vector_statement_text() {
  return fmt::format(
      "SELECT {}, v.embedding, {} FROM chunk_vectors v JOIN chunks c ON c.source_id = v.source_id AND c.id = v.chunk_id",
      search_rows::HEAD_COLUMNS, search_rows::TAIL_COLUMNS);
}

std::string_view VectorCopy::chunk_id(std::size_t row) const {
  const std::size_t start = row == 0 ? 0 : chunk_id_ends[row - 1];
  return std::string_view(chunk_id_bytes).substr(start, chunk_id_ends[row] - start);
}

std::size_t VectorCopy::bytes() const {
  std::size_t b = blocks.size() * sizeof(float) + block_squares.size() * sizeof(double) +
                  block_rows.size() * sizeof(std::uint32_t) + odd_values.size() * sizeof(float) +
                  odd_starts.size() * sizeof(std::size_t) + odd_squares.size() * sizeof(double) +
                  odd_rows.size() * sizeof(std::uint32_t) + slots.size() * sizeof(std::uint32_t) +
                  version_added.size() * sizeof(std::int64_t) +
                  version_removed.size() * sizeof(std::optional<std::int64_t>) + chunk_id_bytes.size() +
                  chunk_id_ends.size() * sizeof(std::size_t);
  for (const auto& s : source_ids) b += s.size() + sizeof(std::string);
  return b;
}

DbResult<std::optional<VectorCopyKey>> vector_copy_key(RetrievalStore& store) {
  const VectorCopyNotes* n = nullptr;
  if (sqlite3_get_autocommit(store.db()) != 0) {
    LR_TRY_ASSIGN(n, attach_notes(store));
  } else if (auto& notes = store.context().vector_notes) {
    // Triggers of an older schema give a key no copy has: a copy's key holds
    // the schema its triggers were made at.
    n = &*notes;
  } else {
    return std::optional<VectorCopyKey>{};
  }
  LR_TRY_ASSIGN(auto key, read_key(store, *n));
  return std::optional(key);
}

namespace {

// How many vectors of each length (in floats) the store holds, counted first
// so the copy is laid out once, in place. Only a guide, read without the join
// to chunks as it costs most: a vector the statement skips, or rows written by
// another connection in between, merely change what is reserved.
DbResult<std::map<std::size_t, std::size_t>> vector_lengths(RetrievalStore& store) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store.db(),
                                            "SELECT length(embedding) / 4, COUNT(*) FROM chunk_vectors GROUP BY 1"));
  std::map<std::size_t, std::size_t> lengths;
  for (;;) {
    LR_TRY_ASSIGN(bool row, st.step());
    if (!row) break;
    const auto length = sqlite3_column_int64(st.raw(), 0);
    const auto count = sqlite3_column_int64(st.raw(), 1);
    if (length >= 0 && count > 0) lengths[static_cast<std::size_t>(length)] += static_cast<std::size_t>(count);
  }
  return lengths;
}

}  // namespace

DbResult<std::optional<VectorCopy>> vector_copy_build(RetrievalStore& store) {
  if (sqlite3_get_autocommit(store.db()) == 0) return std::optional<VectorCopy>{};
  // The triggers again first: a schema change since may have dropped them.
  LR_TRY_ASSIGN(const VectorCopyNotes* n, attach_notes(store));
  VectorCopy copy;
  LR_TRY_ASSIGN(copy.key, read_key(store, *n));
  // Another connection changed the schema after the triggers were made.
  if (n->triggers_schema != copy.key.schema_version) return std::optional<VectorCopy>{};
  // The length most vectors have goes into the blocks, the others apart;
  // every column is sized before the rows are read, and each vector goes
  // straight to its place.
  LR_TRY_ASSIGN(const auto lengths, vector_lengths(store));
  std::size_t rows = 0, most = 0, odd_values = 0;
  for (const auto& [len, count] : lengths) {
    rows += count;
    if (count > most) {
      most = count;
      copy.dimension = len;
    }
  }
  const std::size_t d = copy.dimension;
  for (const auto& [len, count] : lengths) {
    if (len != d) odd_values += len * count;
  }
  copy.blocks.reserve(((most + BLOCK - 1) / BLOCK) * BLOCK * d);
  copy.block_rows.reserve(most);
  copy.block_squares.reserve(most);
  copy.odd_values.reserve(odd_values);
  copy.odd_starts.reserve(rows - most + 1);
  copy.odd_squares.reserve(rows - most);
  copy.odd_rows.reserve(rows - most);
  copy.slots.reserve(rows);
  copy.version_added.reserve(rows);
  copy.version_removed.reserve(rows);
  copy.chunk_id_ends.reserve(rows);
  copy.odd_starts.push_back(0);
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store.db(), vector_statement_text()));
  sqlite3_stmt* raw = st.raw();
  std::vector<float> row_values(d);
  std::map<std::string, std::uint32_t, std::less<>> slot_of;
  for (;;) {
    LR_TRY_ASSIGN(bool row, st.step());
    if (!row) break;
    if (!search_rows::row_types_fit(raw, search_rows::VECTOR_TAIL, true)) return std::optional<VectorCopy>{};
    auto text_of = [raw](int col) {
      return std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(raw, col)),
                              static_cast<std::size_t>(sqlite3_column_bytes(raw, col)));
    };
    const auto r = static_cast<std::uint32_t>(copy.slots.size());
    copy.chunk_id_bytes += text_of(0);
    copy.chunk_id_ends.push_back(copy.chunk_id_bytes.size());
    const std::string_view source = text_of(1);
    auto slot = slot_of.find(source);
    if (slot == slot_of.end()) {
      slot = slot_of.emplace(std::string(source), static_cast<std::uint32_t>(copy.source_ids.size())).first;
      copy.source_ids.emplace_back(source);
    }
    copy.slots.push_back(slot->second);
    copy.version_added.push_back(sqlite3_column_int64(raw, 6));
    copy.version_removed.push_back(sqlite3_column_type(raw, 7) == SQLITE_NULL
                                       ? std::nullopt
                                       : std::optional(sqlite3_column_int64(raw, 7)));
    const int col = search_rows::EMBEDDING_COLUMN;
    const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(raw, col));
    const std::size_t n = static_cast<std::size_t>(sqlite3_column_bytes(raw, col)) / sizeof(float);
    if (n == d && most != 0) {
      if (n != 0) std::memcpy(row_values.data(), blob, n * sizeof(float));
      const std::size_t lane = copy.block_rows.size() % BLOCK;
      if (lane == 0) copy.blocks.resize(copy.blocks.size() + BLOCK * d, 0.0F);
      float* block = copy.blocks.data() + copy.blocks.size() - BLOCK * d;
      for (std::size_t i = 0; i < d; ++i) block[i * BLOCK + lane] = row_values[i];
      copy.block_rows.push_back(r);
      copy.block_squares.push_back(sum_of_squares(row_values.data(), n));
    } else {
      const std::size_t at = copy.odd_values.size();
      copy.odd_values.resize(at + n);
      if (n != 0) std::memcpy(copy.odd_values.data() + at, blob, n * sizeof(float));
      copy.odd_starts.push_back(copy.odd_values.size());
      copy.odd_rows.push_back(r);
      copy.odd_squares.push_back(sum_of_squares(copy.odd_values.data() + at, n));
    }
  }
  return std::optional(std::move(copy));
}

std::vector<double> vector_copy_similarities(const VectorCopy& copy, std::span<const float> query) {
  std::vector<double> sims(copy.rows(), 0.0);
  const std::size_t n = query.size();
  std::vector<double> q(query.begin(), query.end());
  const double nq = sum_of_squares(query.data(), n);
  if (n == copy.dimension && !copy.block_rows.empty()) {
    const BlockDots dots_of = block_dots();
    const std::size_t count = copy.block_rows.size();
    double dots[BLOCK];
    for (std::size_t b = 0; b * BLOCK < count; ++b) {
      dots_of(copy.blocks.data() + b * BLOCK * n, q.data(), n, dots);
      const std::size_t lanes = std::min(BLOCK, count - b * BLOCK);
      for (std::size_t j = 0; j < lanes; ++j) {
        const std::size_t e = b * BLOCK + j;
        sims[copy.block_rows[e]] = cosine_from(dots[j], nq, copy.block_squares[e]);
      }
    }
  }
  for (std::size_t o = 0; o < copy.odd_rows.size(); ++o) {
    const std::size_t len = copy.odd_starts[o + 1] - copy.odd_starts[o];
    if (len != n) continue;
    const float* e = copy.odd_values.data() + copy.odd_starts[o];
    double dot = 0.0;
    for (std::size_t i = 0; i < n; ++i) dot += q[i] * static_cast<double>(e[i]);
    sims[copy.odd_rows[o]] = cosine_from(dot, nq, copy.odd_squares[o]);
  }
  return sims;
}

}  // namespace bv::local_retrieval

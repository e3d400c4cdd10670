#include "search/keyword_rank.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "store/sqlite.hpp"

namespace bv::local_retrieval::keyword_rank {
namespace {

// The type name the pass pointer is bound under, so no other pointer or
// value can reach the function as a pass.
constexpr const char* POINTER_TYPE = "bv-keyword-rank-pass";

struct Pass {
  // The query's statistics, read on the first row as bm25 reads them.
  bool ready = false;
  bool unrankable = false;
  std::vector<double> idf;
  double avgdl = 0.0;
  std::vector<double> freq;
  // The score a row must beat, set by the caller between rows.
  Bar bar;
  // The score of the row just admitted.
  double score = 0.0;
};

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* hits) {
  ++*static_cast<sqlite3_int64*>(hits);
  return SQLITE_OK;
}

// fts5Bm25GetData's statistics: the table's rows and tokens, and each
// phrase's rows over the whole table, in the same types and order.
int read_statistics(const Fts5ExtensionApi* api, Fts5Context* fts, Pass& pass) {
  const int phrases = api->xPhraseCount(fts);
  pass.idf.assign(static_cast<std::size_t>(std::max(phrases, 0)), 0.0);
  pass.freq.assign(pass.idf.size(), 0.0);
  sqlite3_int64 rows = 0;
  sqlite3_int64 tokens = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc != SQLITE_OK) return rc;
  pass.avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
  for (int i = 0; i < phrases; ++i) {
    sqlite3_int64 hits = 0;
    rc = api->xQueryPhrase(fts, i, &hits, count_row);
    if (rc != SQLITE_OK) return rc;
    pass.idf[static_cast<std::size_t>(i)] = idf_of(rows, hits);
  }
  // A phrase in more rows than the table (an index out of step with its
  // rows) gives NaN, which bm25 turns into NULL and sorts first; the full
  // ranking keeps that order.
  pass.unrankable = !(pass.avgdl > 0.0) || !std::isfinite(pass.avgdl) ||
                    std::any_of(pass.idf.begin(), pass.idf.end(), [](double v) { return !std::isfinite(v); });
  pass.ready = true;
  return SQLITE_OK;
}

// bm25's sum for a row of d tokens, term by term in phrase order, exactly as
// FTS5 writes it (this file is built without floating-point contraction, as
// ISO C++ builds are, so each operation rounds as FTS5's does). Every
// operation is monotonic, so a smaller d never gives a smaller sum: the
// value at d = 0 bounds the row's score before its size is read.
double score_of(const Pass& pass, double d) { return row_score(pass.idf, pass.freq, pass.avgdl, d); }

int rank_row(const Fts5ExtensionApi* api, Fts5Context* fts, Pass& pass, bool& admitted) {
  admitted = false;
  if (!pass.ready) {
    if (int rc = read_statistics(api, fts, pass); rc != SQLITE_OK) return rc;
  }
  if (pass.unrankable) return SQLITE_OK;
  std::fill(pass.freq.begin(), pass.freq.end(), 0.0);
  int instances = 0;
  int rc = api->xInstCount(fts, &instances);
  for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
    int phrase = 0, column = 0, offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc == SQLITE_OK && phrase >= 0 && static_cast<std::size_t>(phrase) < pass.freq.size()) {
      pass.freq[static_cast<std::size_t>(phrase)] += 1.0;
    }
  }
  if (rc != SQLITE_OK) return rc;
  // A later row that only ties the bar ranks after the rows already kept.
  if (pass.bar.set && !(score_of(pass, 0.0) > pass.bar.score)) return SQLITE_OK;
  int tokens = 0;
  if (rc = api->xColumnSize(fts, -1, &tokens); rc != SQLITE_OK) return rc;
  const double score = score_of(pass, static_cast<double>(tokens));
  if (pass.bar.set && !(score > pass.bar.score)) return SQLITE_OK;
  pass.score = score;
  admitted = true;
  return SQLITE_OK;
}

void rank_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                   sqlite3_value** argv) {
  auto* pass = argc == 1 ? static_cast<Pass*>(sqlite3_value_pointer(argv[0], POINTER_TYPE)) : nullptr;
  if (pass == nullptr) {
    sqlite3_result_error(ctx, "bv_keyword_rank needs the pass it is bound to", -1);
    return;
  }
  try {
    bool admitted = false;
    if (int rc = rank_row(api, fts, *pass, admitted); rc != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
    sqlite3_result_int(ctx, admitted ? 1 : 0);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  }
}

}  // namespace

double idf_of(std::int64_t rows, std::int64_t hits) {
  double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
  if (idf <= 0.0) idf = 1e-6;
  return idf;
}

double row_score(std::span<const double> idf, std::span<const double> freq, double avgdl, double d) {
  double score = 0.0;
  for (std::size_t i = 0; i < idf.size(); ++i) {
    score += term_score(idf[i], freq[i], d, avgdl);
  }
  return score;
}

DbResult<fts5_api*> fts5_api_of(sqlite3* db) {
  fts5_api* api = nullptr;
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(db, "SELECT fts5(?1)"));
  if (int rc = sqlite3_bind_pointer(st.raw(), 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr); rc != SQLITE_OK) {
    return std::unexpected(sql::error_with_code(db, rc));
  }
  LR_TRY(st.step());
  if (api == nullptr) return std::unexpected(DbError{0, "The full-text module is not available"});
  return api;
}

DbResult<void> register_function(sqlite3* db) {
  LR_TRY_ASSIGN(fts5_api * api, fts5_api_of(db));
  // Version 2 is the first with every call the pass makes.
  if (api->iVersion < 2) {
    return std::unexpected(DbError{0, "The full-text module offers no auxiliary functions"});
  }
  if (int rc = api->xCreateFunction(api, FUNCTION, nullptr, rank_function, nullptr); rc != SQLITE_OK) {
    return std::unexpected(sql::error_with_code(db, rc));
  }
  return {};
}

DbResult<bool> run_pass(RetrievalStore& store, const std::string& table, std::string_view match,
                        const std::function<DbResult<Bar>(const Candidate&)>& admit) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store, fmt::format("SELECT rowid FROM {0} WHERE {0} MATCH ?1 AND {1}({0}, ?2)",
                                                               table, FUNCTION)));
  Pass pass;
  st.bind(1, match);
  if (int rc = sqlite3_bind_pointer(st.raw(), 2, &pass, POINTER_TYPE, nullptr); rc != SQLITE_OK) {
    return std::unexpected(sql::error_with_code(store.db(), rc));
  }
  for (;;) {
    LR_TRY_ASSIGN(bool row, st.step());
    if (!row) break;
    const Candidate candidate{st.integer(0), pass.score};
    LR_TRY(st.check());
    LR_TRY_ASSIGN(pass.bar, admit(candidate));
  }
  return !pass.unrankable;
}

}  // namespace bv::local_retrieval::keyword_rank

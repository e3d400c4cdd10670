#pragma once
// The keyword arm's best rows without ranking every matching row.
//
// FTS5's bm25 sorts every row that holds any query word; an everyday word
// matches most of the index, so the arm paid for a score (a document-size
// lookup each) and a sort of nearly every chunk to keep 40. Here one pass
// over the same match, in the same row order, keeps the best rows so far: a
// row whose score cannot beat the current 40th is skipped before its size is
// read. The scores are bm25's own, computed from FTS5's statistics as its
// bm25 function computes them, so the rows, their order and their values are
// those of ORDER BY bm25.
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "local-retrieval/store/store.hpp"

namespace bv::local_retrieval::keyword_rank {

// The auxiliary function the pass runs in its WHERE clause.
inline constexpr const char* FUNCTION = "bv_keyword_rank";

// FTS5's extension interface of a connection.
DbResult<fts5_api*> fts5_api_of(sqlite3* db);

// Registers the function on a connection; once per connection.
DbResult<void> register_function(sqlite3* db);

// What the pass tells its caller about one row that may still rank.
struct Candidate {
  std::int64_t rowid = 0;
  double score = 0.0;  // bm25's score before its sign flip: higher ranks first
};

// The score a later row must beat; none until the caller holds enough rows.
struct Bar {
  bool set = false;
  double score = 0.0;
};

// bm25's inverse document frequency of a phrase in hits of rows rows, as
// FTS5 computes it (never below 1e-6).
double idf_of(std::int64_t rows, std::int64_t hits);

// FTS5's bm25 constants.
inline constexpr double K1 = 1.2;
inline constexpr double B = 0.75;

// One phrase's part of a row's bm25 score: f of its tokens in a row of d
// tokens. Every operation is monotonic, so a larger count and a smaller
// size never give less.
inline double term_score(double idf, double f, double d, double avgdl) {
  return idf * ((f * (K1 + 1.0)) / (f + K1 * (1 - B + B * d / avgdl)));
}

// bm25's sum (before its sign flip) for a row of d tokens, term by term in
// phrase order, with FTS5's rounding; freq holds each phrase's count in the row.
double row_score(std::span<const double> idf, std::span<const double> freq, double avgdl, double d);

// Runs "SELECT rowid FROM <table> WHERE <table> MATCH match AND
// bv_keyword_rank(<table>, pass)", which gives, in the match's row order,
// every row whose score beats the bar; admit sees each with its score and
// answers the bar for the rows after it. Returns false when the statistics
// cannot be ranked exactly this way (an index out of step with its rows, so
// a phrase is in more rows than the table holds), for the full ranking.
DbResult<bool> run_pass(RetrievalStore& store, const std::string& table, std::string_view match,
                        const std::function<DbResult<Bar>(const Candidate&)>& admit);

}  // namespace bv::local_retrieval::keyword_rank

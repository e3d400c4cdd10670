#pragma once
// The candidate lists read straight from the index: the keyword arm (FTS5
// match ranked by bm25), the code-term arm (the same over code chunks'
// identifier terms, filtered by coverage of the query's code terms) and the
// exact vector arm (cosine against every stored vector). Each applies
// chunk_visible to every row as it reads it, and leaves out what cannot be
// reached now (`away`: the passages of kept folders out of reach and those
// below their away directories), so neither takes a place among the rows an
// arm keeps. Store errors come back unchanged; no arm writes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "local-retrieval/search/hits.hpp"
#include "local-retrieval/store/sources.hpp"
#include "local-retrieval/store/store.hpp"

namespace bv::local_retrieval {

inline constexpr std::size_t ARM_LIMIT = 40;

// The two full-text tables a keyword arm can read.
enum class FtsTable { Chunks, CodeTerms };
std::string_view fts_table_name(FtsTable table);

// One FTS5 string: the term in double quotes with every '"' inside doubled,
// so no text can become an operator, a column filter or a syntax error.
std::string fts5_quoted(std::string_view term);
// The quoted terms joined with " OR ".
std::string fts5_any_of(std::span<const std::string> quoted_terms);

// The query cut at every character that is neither Alphabetic nor of category
// Nd/Nl/No, each piece lower-cased by itself (full mapping, final sigma),
// first occurrences only, each already quoted for FTS5.
std::vector<std::string> search_query_terms(std::string_view query);

// The keyword arm's rows as one joined statement over table, with ?1 the
// match expression and no LIMIT (the arm stops reading instead).
std::string search_fts_statement(FtsTable table);
// The row ids of those rows in the same order, each with its bm25 value; the
// full ranking reads each chunk row by its row id as it reaches it.
std::string search_fts_order_statement(FtsTable table);

// One row of a keyword ranking: FTS5's row id, bm25 value and the chunk.
struct RankedRow {
  std::int64_t rowid = 0;
  // None where FTS5 gives NULL: a value that is not a number, which only an
  // index out of step with its rows gives, and which sorts first.
  std::optional<double> bm25;
  SearchHit hit;
  bool operator==(const RankedRow&) const = default;
};

// How search_fts_ranked ranked a question: by the keyword postings kept
// beside chunks_fts, by the one pass over FTS5's match, or the full way.
enum class KeywordWay { Postings, OnePass, Full };

// At most ARM_LIMIT visible rows in bm25 order (equal values in the match's
// row order), found by a walk over the keyword postings that ranks the best
// rows before their chunks are read in rank order (or, where the postings
// are not in step or the table has none, one pass over the match that reads
// a row's size and chunk only while the row can still beat the 40th kept):
// the same rows, values and order as the full ranking, and the same error
// when that would read a broken row. One read snapshot serves it all.
DbResult<std::vector<RankedRow>> search_fts_ranked(RetrievalStore& store, FtsTable table, std::string_view match,
                                                   const Pins& pins, KeywordWay* way = nullptr,
                                                   const Unreachable& away = nothing_away());

// Builds the keyword postings of up to max_rows chunk rows of an index written
// before they were kept, in one transaction per call; true once every row is
// in. Until then the keyword arm ranks the one-pass way.
DbResult<bool> store_build_keyword_postings(RetrievalStore& store, std::size_t max_rows);
// The full ranking: every matching row sorted by bm25, read in that order
// until ARM_LIMIT are visible.
DbResult<std::vector<RankedRow>> search_fts_ranked_full(RetrievalStore& store, FtsTable table, std::string_view match,
                                                        const Pins& pins, const Unreachable& away = nothing_away());

// The hits of search_fts_ranked.
DbResult<std::vector<SearchHit>> search_fts_arm(RetrievalStore& store, FtsTable table, std::string_view match,
                                                const Pins& pins, const Unreachable& away = nothing_away());

// Keyword candidates over code terms that cover enough of the query's code terms.
DbResult<std::vector<SearchHit>> search_code_terms_arm(RetrievalStore& store, std::string_view query,
                                                       const Pins& pins, const Unreachable& away = nothing_away());

// Cosine similarity in 64-bit (0 for another length or a zero vector), sorted
// descending with a stable sort, NaN after every number; the first `limit`.
DbResult<std::vector<SearchHit>> search_load_vector_hits(RetrievalStore& store, std::span<const float> query_vector,
                                                         std::size_t limit, const Pins& pins,
                                                         const Unreachable& away = nothing_away());

class DenseCache;

// The exact vector arm from the cache's resident copy of the rows its
// statement reads, built on first use and again after any change to the chunk
// or vector rows: the same hits in the same order, with only the winners'
// rows read from the store. Runs the statement instead (with its results and
// errors) inside a transaction that changed the rows, when the copy cannot be
// read (a row that does not read, a store error) and when the cache's switch
// is off.
DbResult<std::vector<SearchHit>> search_resident_vector_hits(RetrievalStore& store, DenseCache& cache,
                                                             std::span<const float> query_vector, std::size_t limit,
                                                             const Pins& pins,
                                                             const Unreachable& away = nothing_away());

// The cosine the vector arm ranks by.
double search_cosine(std::span<const float> query, std::span<const float> embedding);

// The hits whose kept folder is not out of reach, nor their path below one
// of its away directories, in their order. A list cut at a limit before this
// may hold none: the arms leave them out as they read instead.
DbResult<std::vector<SearchHit>> search_drop_unreachable(RetrievalStore& store, std::vector<SearchHit> hits);

}  // namespace bv::local_retrieval

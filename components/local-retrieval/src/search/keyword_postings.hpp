#pragma once
// Postings of our own beside chunks_fts, so the keyword arm can skip.
//
// FTS5 cannot jump through a word's rows, and it recounts every word's rows
// for each question; an everyday word is in most chunks, so even the one-pass
// ranking visited nearly every row. Beside the index we keep, per term, its
// row count and its largest in-row count, and its rows in blocks of delta- and
// varint-encoded (row id, count) pairs, each block with its largest count.
// The walk visits rows in row-id order (the order FTS5 scans them in, which
// is the order of equal scores), rarest terms driving, and skips a row as soon
// as the upper bound of what it holds cannot beat the 40th kept row. The
// scores it gives are computed from FTS5's totals and the row sizes FTS5 keeps,
// with the one-pass arithmetic, so the rows, values and order are bm25's.
//
// The postings change with the chunk rows: every insert, delete and text
// change of a chunk row on this connection is noted by a temporary trigger
// (tokenized with FTS5's own tokenizer), and the notes are written in the same
// transaction, just before it commits. A persistent trigger counts the changes
// of every connection, so a write the notes missed (another program, a crash
// between) leaves the counts apart: the arm then ranks the one-pass way and
// says so once.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "local-retrieval/store/store.hpp"
#include "search/keyword_rank.hpp"

namespace bv::local_retrieval::keyword_postings {

// Rows per block of a term's postings.
inline constexpr std::size_t BLOCK_ROWS = 128;

// Creates the side tables and the change counter; a store that has chunk rows
// but no postings yet is marked to be built (store_build_keyword_postings).
DbResult<void> migrate(sqlite3* db);

// The notes, their function and the commit and rollback hooks, once per
// connection, after migrate.
DbResult<void> attach(sqlite3* db);

// Builds the postings of up to max_rows more chunk rows (in row-id order) in
// one transaction; true when every row is in. Searches between two calls rank
// the one-pass way.
DbResult<bool> build_step(sqlite3* db, std::size_t max_rows);

// Why the walk could not rank a question.
enum class Unusable {
  None,
  Building,    // the postings of an older store are still being built
  OutOfStep,   // counts or totals apart from FTS5's, or a damaged block
  Missing,     // no side tables or no state row
  Expression,  // not a list of one-token terms joined by OR
  Empty,       // a wiped index, no rows and no state yet
};

struct WalkResult {
  Unusable unusable = Unusable::None;
};

// Walks the postings for match (quoted terms joined by " OR ") over
// chunks_fts, handing admit every row that beats the bar in row-id order,
// exactly as keyword_rank::run_pass would. When the side data cannot rank
// this question, admit is never called and the reason comes back.
DbResult<WalkResult> walk(RetrievalStore& store, std::string_view match,
                          const std::function<DbResult<keyword_rank::Bar>(const keyword_rank::Candidate&)>& admit);

// Says once per connection, in the diagnostics, that the postings are not in use and why.
void report_unusable(sqlite3* db, Unusable why);

// Bytes the side tables take (from dbstat when the build has it, else 0).
struct SideSizes {
  std::int64_t postings_bytes = 0;
  std::int64_t fts_bytes = 0;
};
DbResult<SideSizes> sizes(sqlite3* db);

}  // namespace bv::local_retrieval::keyword_postings

#pragma once
// Postings of our own beside chunks_fts, so the keyword arm can skip.
//
// FTS5 cannot jump through a word's rows, and it recounts every word's rows
// for each question; an everyday word is in most chunks, so even the one-pass
// ranking visited nearly every row. Beside the index we keep each term's
// rows in bit-packed blocks of (row id, count) with each block's largest
// count (keyword_terms holds a term of one block itself, keyword_blocks the
// blocks of larger terms), and the token count of every row in pages of
// row ids (keyword_sizes). A walk reads a question's terms and the sizes
// once into the connection's cache, which stays until the next change of
// the chunk rows; it visits rows in row-id order (the order FTS5 scans them
// in, which is the order of equal scores), the terms whose bounds could
// still lift a row past the 40th kept driving, and looks at the other terms
// only while their bounds could still make the difference. The scores are
// computed from FTS5's totals and the row sizes with the one-pass
// arithmetic, so the rows, values and order are bm25's.
//
// The postings change with the chunk rows: every insert, delete and text
// change of a chunk row on this connection is noted by a temporary trigger
// (tokenized with FTS5's own tokenizer), and the notes are written in the same
// transaction, just before it commits, or earlier in it once they hold a few
// megabytes. Notes of a statement outside a transaction are written by the
// next search, write or close. A persistent trigger counts the changes of
// every connection, so a write the notes missed (another program, a crash
// between) leaves the counts apart. Counts apart, a block, page or term row
// whose checksum fails (it covers the row's key and a term's row count), a
// term the full-text index holds that has no row, or postings that do not
// hold what a note says they hold are marked in the state row (its own small
// transaction), and the postings
// are built again in the background (store_build_keyword_postings); the arm
// ranks the one-pass way until then and says why once.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local-retrieval/store/store.hpp"

namespace bv::local_retrieval::keyword_postings {

// Creates the side tables and the change counter; a store that has chunk rows
// but no postings yet is marked to be built (store_build_keyword_postings).
DbResult<void> migrate(RetrievalStore& store);

// The notes, their function and the commit and rollback hooks, once per
// connection, after migrate; their state lives in the store's context.
DbResult<void> attach(RetrievalStore& store);

// Builds the postings of up to max_rows more chunk rows (in row-id order) in
// one transaction; true when every row is in. Searches between two calls rank
// the one-pass way.
DbResult<bool> build_step(RetrievalStore& store, std::size_t max_rows);

// Why the walk could not rank a question.
enum class Unusable {
  None,
  Building,    // the postings of an older store are still being built
  OutOfStep,   // counts or totals apart from FTS5's
  Damaged,     // a block, page or term row that fails its checksum or does not decode, a term row missing
  Pending,     // notes of an open transaction that only read so far
  Missing,     // no side tables or no state row
  Expression,  // not a list of one-token terms joined by OR
  Empty,       // a wiped index, no rows and no state yet
};

// A row the walk ranks, with bm25's score before its sign flip.
struct Scored {
  std::int64_t rowid = 0;
  double score = 0.0;
  bool operator==(const Scored&) const = default;
};

struct WalkResult {
  Unusable unusable = Unusable::None;
  // The best `keep` rows of the match over chunks_fts, ranked as ORDER BY
  // bm25 ranks them (a higher score first, the lower row id first on a tie);
  // fewer when fewer rows match.
  std::vector<Scored> best;
};

// Writes the notes of changes made outside a transaction, which committed
// by themselves, and records damage a walk found; nothing inside a
// transaction.
DbResult<void> write_pending(RetrievalStore& store);

// Writes the notes held so far inside the open transaction.
DbResult<void> write_open(RetrievalStore& store);

// Walks the postings for match (quoted terms joined by " OR "). When the
// side data cannot rank this question, best is empty and the reason comes
// back. Reads inside the caller's transaction when one is open.
// Rows whose bit is set in `hidden` (by rowid) are passed over: they take
// no place among the best.
DbResult<WalkResult> walk(RetrievalStore& store, std::string_view match, std::size_t keep,
                          const std::vector<std::uint64_t>* hidden = nullptr);

// Says once per connection, in the diagnostics, that the postings are not in use and why.
void report_unusable(RetrievalStore& store, Unusable why);

// Bytes the side tables and the FTS5 index of chunk texts take (from dbstat
// when the build has it, else 0).
struct SideSizes {
  std::int64_t postings_bytes = 0;
  std::int64_t fts_bytes = 0;
};
DbResult<SideSizes> sizes(sqlite3* db);

}  // namespace bv::local_retrieval::keyword_postings

#pragma once
// The pure step of writing the keyword postings: what a set of notes asks of
// each term and of the row sizes, and how stored entries take it. The
// connection plumbing (keyword_postings.cpp) reads and writes the rows.
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "search/keyword_codec.hpp"

namespace bv::local_retrieval::keyword_postings {

// Term -> count in one text, and the text's token count as FTS5 counts it.
struct Tokens {
  std::vector<std::pair<std::string, std::uint32_t>> terms;
  std::int64_t size = 0;
};

// One chunk row gone (sign -1) or come (+1), with its text's tokens.
struct Note {
  std::int64_t rowid;
  int sign;
  Tokens tokens;
};

// Bytes a note holds in memory.
std::size_t note_bytes(const Note& n);

// One row in or out of a term's postings (its count there), or of the sizes
// (its size + 1).
struct Op {
  std::int64_t rowid;
  int sign;
  std::uint32_t count;
  bool operator==(const Op&) const = default;
};

struct Changes {
  std::map<std::string, std::vector<Op>> by_term;
  std::vector<Op> sizes;
  std::int64_t rows = 0;    // net rows the notes add
  std::int64_t tokens = 0;  // and tokens
};

// What notes change in postings that hold every row (complete) or those up
// to built_through; each list in row-id order, a row's own ops as noted.
Changes changes_of(std::span<const Note> notes, bool complete, std::int64_t built_through);

// Applies ops in order to entries sorted by row id; false when an op adds an
// entry already there or removes one that is not (the postings out of step).
bool merge_ops(std::vector<Posting>& entries, std::span<const Op> ops);

// Applies size ops of one page to its entries (SIZE_PAGE_ROWS); false when
// out of step.
bool apply_size_ops(std::span<std::uint32_t> entries, std::span<const Op> ops);

// How a changed block in a term is stored: as it is, or cut into blocks of
// BLOCK_ROWS once it grew past MAX_BLOCK_ROWS (the rest in the last).
std::vector<std::span<const Posting>> block_runs(std::span<const Posting> entries);

// A term's rows written anew: blocks of BLOCK_ROWS, the rest in the last.
std::vector<std::span<const Posting>> whole_runs(std::span<const Posting> entries);

}  // namespace bv::local_retrieval::keyword_postings

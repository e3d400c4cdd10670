#pragma once
// What the keyword postings' writer and their walk share: the state row, the
// FTS5 tokenizer, and each connection's notes and read cache.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "local-retrieval/store/store.hpp"
#include "search/keyword_changes.hpp"
#include "search/keyword_codec.hpp"
#include "store/sqlite.hpp"

namespace bv::local_retrieval::keyword_postings {

struct State {
  bool complete = false;
  std::int64_t built_through = 0;
  std::int64_t fts_changes = 0;
  std::int64_t side_changes = 0;
  std::int64_t rows = 0;
  std::int64_t tokens = 0;
  // Drawn anew whenever the postings start over (a rebuild, a wipe), so a
  // change count is never read against postings of another generation.
  std::int64_t generation = 0;
  bool clearing = false;  // a rebuild is still removing the postings it replaces
  std::int64_t layout = 0;
};

inline constexpr const char* STATE_SQL =
    "SELECT complete, built_through, fts_changes, side_changes, rows, tokens, generation, clearing, layout FROM "
    "keyword_state WHERE id = 1";

DbResult<std::optional<State>> read_state_from(sql::Stmt st);
DbResult<std::optional<State>> read_state(sqlite3* db);

// FTS5's own tokenizer as chunks_fts uses it.
class Tokenizer {
 public:
  static DbResult<std::unique_ptr<Tokenizer>> create(sqlite3* db);
  Tokenizer() = default;
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;
  ~Tokenizer();
  // Every token of text, in order.
  int tokens(std::string_view text, int flags, std::vector<std::string>& out);
  int document(std::string_view text, Tokens& out);

 private:
  fts5_tokenizer module_{};
  Fts5Tokenizer* instance_ = nullptr;
};

// One term's postings as read from the side tables: each block's head and
// bytes, none unpacked.
struct TermPostings {
  struct Block {
    BlockHead head;
    std::size_t offset = 0;  // in bytes
    std::size_t size = 0;
  };
  std::int64_t rows = 0;
  std::uint32_t max_count = 0;
  std::vector<Block> blocks;
  std::vector<std::uint8_t> bytes;
  std::uint64_t used = 0;  // the walk that used it last

  std::span<const std::uint8_t> bytes_of(const Block& b) const { return {bytes.data() + b.offset, b.size}; }
};

// Row sizes by page of row ids.
struct RowSizes {
  std::unordered_map<std::int64_t, std::vector<std::uint32_t>> pages;  // size + 1, 0 for no row
  std::int64_t rows = 0;
  std::uint32_t smallest = 0;  // the smallest size of any row
};

// What a connection's walks keep between questions. It holds only while
// the state's generation and change counter stay where they were when they
// were read: a write of another connection empties it, one of this
// connection drops the terms it touched.
struct ReadCache {
  std::int64_t generation = 0;
  std::int64_t changes = -1;
  std::unordered_map<std::string, TermPostings> terms;
  std::size_t term_bytes = 0;
  std::optional<RowSizes> sizes;
  std::uint64_t walks = 0;

  bool holds(const State& s) const { return changes >= 0 && generation == s.generation && changes == s.side_changes; }
  void clear() {
    changes = -1;
    terms.clear();
    term_bytes = 0;
    sizes.reset();
  }
};

struct Connection {
  sqlite3* db = nullptr;
  std::unique_ptr<Tokenizer> tokenizer;
  // Notes not yet written; the first `committed` are of changes already
  // committed (statements outside a transaction), the rest of the open one.
  std::vector<Note> notes;
  std::size_t committed = 0;
  std::size_t bytes = 0;
  // A note of the open transaction could not be taken (or was dropped).
  bool failed = false;
  // A committed change has no note (or its written note was rolled back):
  // the postings are rebuilt.
  bool lost = false;
  // Notes of committed changes the open transaction wrote: held again if it
  // rolls back.
  std::vector<Note> written_committed;
  // The open transaction marked the postings for a rebuild.
  bool marked = false;
  // A walk found the postings of this generation damaged; recorded by the
  // next write or search outside a transaction.
  std::optional<std::int64_t> damaged;
  bool reported = false;
  ReadCache cache;
};

// The store connection's own, once attached.
Connection* connection_of(RetrievalStore& store);

}  // namespace bv::local_retrieval::keyword_postings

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
};

inline constexpr const char* STATE_SQL =
    "SELECT complete, built_through, fts_changes, side_changes, rows, tokens FROM keyword_state WHERE id = 1";

DbResult<std::optional<State>> read_state_from(sql::Stmt st);
DbResult<std::optional<State>> read_state(sqlite3* db);

// Term -> count in one text, and the text's token count as FTS5 counts it.
struct Tokens {
  std::vector<std::pair<std::string, std::uint32_t>> terms;
  std::int64_t size = 0;
};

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
// the store's change counter stays where it was when they were read: any
// write, of this connection or another, empties it.
struct ReadCache {
  std::int64_t changes = -1;
  std::unordered_map<std::string, TermPostings> terms;
  std::size_t term_bytes = 0;
  std::optional<RowSizes> sizes;
  std::uint64_t walks = 0;

  void clear() {
    changes = -1;
    terms.clear();
    term_bytes = 0;
    sizes.reset();
  }
};

struct Note {
  std::int64_t rowid;
  int sign;
  Tokens tokens;
};

struct Connection {
  sqlite3* db = nullptr;
  std::unique_ptr<Tokenizer> tokenizer;
  std::vector<Note> notes;
  bool failed = false;  // a note could not be taken: the flush marks the postings out of step
  bool reported = false;
  ReadCache cache;
};

Connection* connection_of(sqlite3* db);

}  // namespace bv::local_retrieval::keyword_postings

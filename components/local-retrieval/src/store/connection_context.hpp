#pragma once
// What the store keeps beside its one SQLite connection, in one place the
// store owns: the keyword postings' notes and read cache, the resident vector
// copy's change count and the work each transaction does before its COMMIT.
// The connection's hooks and SQL functions get a pointer into it as their
// user data and the store's calls reach it through the store, so nothing is
// looked up by connection, and it goes with the store that closes the
// connection.
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "search/keyword_side.hpp"
#include "store/sqlite.hpp"

namespace bv::local_retrieval {

// Work done inside each sql::Transaction just before its COMMIT (the keyword
// postings written with the chunk rows); an error fails the commit.
using BeforeCommit = DbResult<void> (*)(ConnectionContext& context);

// The chunk and vector row changes the connection's triggers counted.
struct VectorCopyNotes {
  std::uint64_t connection = 0;  // which attached connection, never reused
  std::atomic<std::uint64_t> changes{0};
  // The schema version the change triggers were made at.
  std::optional<std::int64_t> triggers_schema;
};

struct ConnectionContext {
  explicit ConnectionContext(sqlite3* connection) : db(connection) {}
  ConnectionContext(const ConnectionContext&) = delete;
  ConnectionContext& operator=(const ConnectionContext&) = delete;

  sqlite3* db;
  BeforeCommit before_commit = nullptr;
  // From keyword_postings::attach on.
  std::optional<keyword_postings::Connection> keyword;
  // From the first key or build of the resident vector copy on.
  std::optional<VectorCopyNotes> vector_notes;
  // What searches last found away, with what was away and the row changes
  // it was read at (search/away_rows.cpp's own record).
  std::shared_ptr<const void> away_cache;
};

}  // namespace bv::local_retrieval

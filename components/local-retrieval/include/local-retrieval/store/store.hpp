#pragma once
// The local index store: one SQLite connection to "local-retrieval.sqlite3"
// with its settings, schema and migrations. Every store operation of this
// library takes the RetrievalStore exclusively; the store has no lock of its
// own, so the owner keeps it behind one lock and holds that lock for the whole
// operation.
//
// Operations return the database error unchanged (SQLite's code and message)
// and add no messages of their own.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core-algo/extract/code_readability.hpp"

struct sqlite3;

namespace bv::local_retrieval {

namespace sql {
class StatementCache;
}
struct ConnectionContext;

inline constexpr std::string_view STORE_FILE_NAME = "local-retrieval.sqlite3";

struct DbError {
  int code = 0;         // SQLite's extended result code; 0 for errors of the binding layer
  std::string message;  // sqlite3_errmsg at the time of the failure
  bool operator==(const DbError&) const = default;
};

// "<message> (code <n>)", for callers that turn the error into text.
std::string to_string(const DbError& error);

template <typename T>
using DbResult = std::expected<T, DbError>;

// What the store computes beside each code chunk needs the dictionary of the
// readability counts; the caller hands it in once at open.
struct StoreOptions {
  core_algo::CodeVocabulary vocabulary;
};

class RetrievalStore {
 public:
  RetrievalStore(RetrievalStore&& other) noexcept;
  RetrievalStore& operator=(RetrievalStore&& other) noexcept;
  RetrievalStore(const RetrievalStore&) = delete;
  RetrievalStore& operator=(const RetrievalStore&) = delete;
  ~RetrievalStore();

  // The raw connection, for the store's own operations.
  sqlite3* db() const { return db_; }
  const core_algo::CodeVocabulary& vocabulary() const { return options_.vocabulary; }
  // Prepared statements kept for the connection's life.
  sql::StatementCache& statements() { return *statements_; }
  // What the connection keeps beside SQLite's own state, for as long as it is open.
  ConnectionContext& context() { return *context_; }

 private:
  friend DbResult<RetrievalStore> store_open(const std::filesystem::path& path, StoreOptions options);
  friend DbResult<void> store_set_mapped_reads(RetrievalStore& store, bool on);
  RetrievalStore(sqlite3* db, StoreOptions options);
  void close();
  sqlite3* db_ = nullptr;
  StoreOptions options_;
  std::unique_ptr<sql::StatementCache> statements_;
  bool mapped_reads_ = false;
  std::unique_ptr<ConnectionContext> context_;
};

// Opens (creating when missing) the database file at path; the folder must
// exist. Sets the connection pragmas, migrates the schema and empties the
// synced-base staging area. Any failure closes the connection.
DbResult<RetrievalStore> store_open(const std::filesystem::path& path, StoreOptions options = {});

// Brings the schema up to date; each step is safe to run again.
DbResult<void> store_migrate(RetrievalStore& store);

// Adds table.column with its declaration unless the column exists. The three
// texts are fixed texts of the program, never outside input.
DbResult<void> store_add_column_if_missing(RetrievalStore& store, std::string_view table, std::string_view column,
                                           std::string_view declaration);

DbResult<void> store_backfill_code_terms(RetrievalStore& store);
DbResult<void> store_backfill_code_readability(RetrievalStore& store);
DbResult<void> store_widen_egress_category(RetrievalStore& store);
DbResult<void> store_clear_bundle_staging(RetrievalStore& store);

// "PRAGMA secure_delete = ON", which then stays on for the connection; run
// before operations that remove the user's material.
DbResult<void> store_enable_secure_delete(RetrievalStore& store);

// Memory-mapped reads of the database file on this connection, as far as the
// SQLite build allows, or none. On while a resident dense index serves the
// searches: its rescoring reads thousands of scattered rows, which the
// mapping serves without a read call and a copy each. Off otherwise, so a
// store at rest holds no mapped pages. A statement runs only on a change.
DbResult<void> store_set_mapped_reads(RetrievalStore& store, bool on);

// Gives back the connection's cached pages that no statement holds, as the
// idle unload does once the searches have stopped for a while; the next
// search reads them again.
DbResult<void> store_release_memory(RetrievalStore& store);

}  // namespace bv::local_retrieval

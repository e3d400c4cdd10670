#pragma once
// A thin layer over the SQLite C interface: prepared statements with bound
// parameters, typed column reads and deferred transactions. The first error
// of a statement is kept and every later step reports it, so a chain of binds
// and reads needs one check.
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "local-retrieval/store/store.hpp"

namespace bv::local_retrieval::sql {

DbError last_error(sqlite3* db);
DbError error_with_code(sqlite3* db, int code);
// The binding layer's error for a single-row read that found nothing.
DbError no_rows_error();

class Stmt;

// Statements of fixed text prepared once per connection. A statement handed
// out is marked busy until its Stmt ends, so a nested use of the same text
// gets a statement of its own.
class StatementCache {
 public:
  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() { clear(); }
  void clear();

 private:
  friend class Stmt;
  struct Entry {
    sqlite3_stmt* stmt = nullptr;
    bool busy = false;
  };
  std::unordered_map<std::string, Entry> entries_;
};

class Stmt {
 public:
  static DbResult<Stmt> prepare(sqlite3* db, std::string_view text);
  // From the store's cache: for statements of fixed text on hot paths.
  static DbResult<Stmt> prepare(RetrievalStore& store, std::string_view text);
  Stmt(Stmt&& other) noexcept
      : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), cached_(std::exchange(other.cached_, nullptr)),
        failed_(other.failed_), error_(std::move(other.error_)) {}
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  Stmt& bind(int index, std::string_view text);
  Stmt& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Stmt& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Stmt& bind(int index, std::int64_t value);
  Stmt& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Stmt& bind(int index, std::uint32_t value) { return bind(index, static_cast<std::int64_t>(value)); }
  Stmt& bind(int index, double value);
  Stmt& bind_blob(int index, std::span<const std::uint8_t> bytes);
  Stmt& bind_null(int index);
  template <typename T>
  Stmt& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind_null(index);
  }

  // True when a row is ready, false when the statement is done.
  DbResult<bool> step();
  // Steps to the end, for statements that give no rows.
  DbResult<void> run();
  DbResult<void> reset();
  // The first error recorded by a bind or a column read, if any.
  DbResult<void> check() const;

  // Typed reads: a value of another storage class records the binding
  // layer's type error (reported by the next step or check).
  std::string text(int col);
  std::optional<std::string> opt_text(int col);
  std::int64_t integer(int col);
  std::optional<std::int64_t> opt_integer(int col);
  double real(int col);
  std::vector<std::uint8_t> blob(int col);
  bool is_null(int col) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  Stmt(sqlite3* db, sqlite3_stmt* stmt, bool* cached = nullptr) : db_(db), stmt_(stmt), cached_(cached) {}
  bool expect_type(int col, int type, bool allow_null);
  void record(DbError error);
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  bool* cached_;  // the busy flag of a cached statement, else null
  bool failed_ = false;
  DbError error_;
};

// Runs one or more statements that take no parameters.
DbResult<void> exec(sqlite3* db, std::string_view text);

// Runs a statement with the given parameters bound as texts in order.
// target is a connection (statement prepared for this call) or the store
// (statement taken from its cache).
template <typename Target, typename... A>
DbResult<void> run(Target&& target, std::string_view text, const A&... args) {
  auto st = Stmt::prepare(target, text);
  if (!st) return std::unexpected(st.error());
  int i = 0;
  (st->bind(++i, args), ...);
  return st->run();
}

// Steps through every row and gives read(stmt) of each, in order.
template <typename F>
auto collect(Stmt& st, F read) -> DbResult<std::vector<std::invoke_result_t<F&, Stmt&>>> {
  std::vector<std::invoke_result_t<F&, Stmt&>> out;
  for (;;) {
    auto row = st.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    out.push_back(read(st));
  }
}

// The first column of every row, as texts.
DbResult<std::vector<std::string>> collect_texts(Stmt& st);

// The integer of a query that gives exactly one row.
DbResult<std::int64_t> single_integer(Stmt& st);

// Number of rows the last statement changed.
inline std::int64_t changes(sqlite3* db) { return sqlite3_changes64(db); }

// BEGIN DEFERRED; the destructor rolls back unless commit() succeeded. On the
// store's connection, so commit() first does the store's before-commit work.
class Transaction {
 public:
  static DbResult<Transaction> begin(RetrievalStore& store);
  Transaction(Transaction&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), context_(std::exchange(other.context_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  DbResult<void> commit();

 private:
  Transaction(sqlite3* db, ConnectionContext* context) : db_(db), context_(context) {}
  sqlite3* db_;
  ConnectionContext* context_;
};

// Rolls back the connection's open transaction, ignoring the outcome.
void rollback_if_open(sqlite3* db);

}  // namespace bv::local_retrieval::sql

// Propagates the error of an expression that gives a DbResult.
#define LR_TRY(expr)                                           \
  do {                                                         \
    if (auto lr_try_r_ = (expr); !lr_try_r_)                   \
      return std::unexpected(std::move(lr_try_r_).error());    \
  } while (0)

#define LR_CONCAT_INNER(a, b) a##b
#define LR_CONCAT(a, b) LR_CONCAT_INNER(a, b)
// Binds the value of a DbResult to var or returns its error.
#define LR_TRY_ASSIGN(var, expr) LR_TRY_ASSIGN_IMPL(LR_CONCAT(lr_try_v_, __LINE__), var, expr)
#define LR_TRY_ASSIGN_IMPL(tmp, var, expr)                   \
  auto tmp = (expr);                                         \
  if (!tmp) return std::unexpected(std::move(tmp).error());  \
  var = std::move(*tmp)

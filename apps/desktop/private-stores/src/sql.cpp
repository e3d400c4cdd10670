/*
 * Implements the statement wrapper over SQLite: prepare or borrow, bind, step, read columns, then
 * finalize or reset. Binds and column reads do not return errors themselves; they record the first
 * one in the statement, and step, reset and check report it. A caller that reads columns must
 * therefore call one of these before relying on the values.
 */
#include "sql.hpp"

#include <fmt/format.h>

#include "local-retrieval/store/column_type.hpp"

namespace bv::private_stores::sql {

using local_retrieval::sql::column_type_mismatch;

// Only the first statement in the text is compiled, as no tail pointer is asked for.
Result<Stmt> Stmt::prepare(sqlite3* db, std::string_view text) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, text.data(), static_cast<int>(text.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(error_text(db));
  }
  return Stmt(db, stmt, true);
}

// A moved-from statement holds null and is skipped. A borrowed one stays compiled for its owner,
// but is reset and its bindings cleared so that the next user does not inherit old values.
Stmt::~Stmt() {
  if (stmt_ == nullptr) return;
  if (owned_) {
    sqlite3_finalize(stmt_);
  } else {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

Stmt& Stmt::bind(int index, std::string_view text) {
  // SQLite binds NULL for a null pointer, so an empty view without data is pointed at "" to be
  // stored as empty text. SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end after
  // this call.
  const char* data = text.data() != nullptr ? text.data() : "";
  if (sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
    record(error_text(db_));
  return *this;
}

Stmt& Stmt::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) record(error_text(db_));
  return *this;
}

Stmt& Stmt::bind(int index, double value) {
  if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) record(error_text(db_));
  return *this;
}

Stmt& Stmt::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) record(error_text(db_));
  return *this;
}

Result<bool> Stmt::step() {
  // A failed bind stops the statement here, before it can run with a missing value.
  if (error_) return fail(*error_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  record(error_text(db_));
  return fail(*error_);
}

Result<std::int64_t> Stmt::run() {
  for (;;) {
    auto row = step();
    if (!row) return fail(row.error());
    // The count belongs to the connection's latest INSERT, UPDATE or DELETE, so it says nothing
    // useful after a plain SELECT.
    if (!*row) return static_cast<std::int64_t>(sqlite3_changes64(db_));
  }
}

// Makes the statement ready for new values, but a recorded error stays and keeps it unusable.
Result<void> Stmt::reset() {
  if (error_) return fail(*error_);
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  return {};
}

Result<void> Stmt::check() const {
  if (error_) return fail(*error_);
  return {};
}

bool Stmt::expect_type(int col, int type, bool allow_null) {
  const auto mismatch = column_type_mismatch(stmt_, col, type, allow_null);
  if (!mismatch) return true;
  record(*mismatch);
  return false;
}

std::string Stmt::text(int col) { return std::string(text_view(col)); }

std::string_view Stmt::text_view(int col) {
  // The type is checked before sqlite3_column_text, which would otherwise convert a number to text
  // silently.
  if (!expect_type(col, SQLITE_TEXT, false)) return {};
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  return {p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))};
}

// NULL and a wrong type both give nullopt; only the wrong type records an error, so check() tells
// them apart.
std::optional<std::string> Stmt::opt_text(int col) {
  if (!expect_type(col, SQLITE_TEXT, true) || sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
  return text(col);
}

std::int64_t Stmt::integer(int col) {
  if (!expect_type(col, SQLITE_INTEGER, false)) return 0;
  return sqlite3_column_int64(stmt_, col);
}

std::optional<std::int64_t> Stmt::opt_integer(int col) {
  if (!expect_type(col, SQLITE_INTEGER, true) || sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(stmt_, col);
}

std::optional<double> Stmt::opt_real(int col) {
  int actual = sqlite3_column_type(stmt_, col);
  if (actual == SQLITE_NULL) return std::nullopt;
  // Integers are accepted and widened, so a stored 3 reads as 3.0, while text or a blob records an
  // error.
  if (actual != SQLITE_INTEGER && !expect_type(col, SQLITE_FLOAT, false)) return std::nullopt;
  return sqlite3_column_double(stmt_, col);
}

Result<void> exec(sqlite3* db, const char* text) {
  char* message = nullptr;
  if (sqlite3_exec(db, text, nullptr, nullptr, &message) != SQLITE_OK) {
    // The message is copied before it is freed, since SQLite allocated it.
    std::string error = message != nullptr ? message : error_text(db);
    sqlite3_free(message);
    return fail(error);
  }
  return {};
}

}  // namespace bv::private_stores::sql

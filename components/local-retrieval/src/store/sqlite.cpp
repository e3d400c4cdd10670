#include "store/sqlite.hpp"

#include <fmt/format.h>

#include "local-retrieval/store/column_type.hpp"
#include "store/connection_context.hpp"

namespace bv::local_retrieval {

std::string to_string(const DbError& error) { return fmt::format("{} (code {})", error.message, error.code); }

}  // namespace bv::local_retrieval

namespace bv::local_retrieval::sql {

DbError last_error(sqlite3* db) { return DbError{sqlite3_extended_errcode(db), sqlite3_errmsg(db)}; }

DbError error_with_code(sqlite3* db, int code) {
  // The connection's message belongs to its last failing call; when that call
  // is not the one that gave code, fall back to SQLite's text for the code.
  if (db != nullptr && (sqlite3_extended_errcode(db) & 0xff) == (code & 0xff)) return last_error(db);
  return DbError{code, sqlite3_errstr(code)};
}

DbError no_rows_error() { return DbError{0, "Query returned no rows"}; }

DbResult<Stmt> Stmt::prepare(sqlite3* db, std::string_view text) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, text.data(), static_cast<int>(text.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error_with_code(db, rc));
  }
  return Stmt(db, stmt);
}

DbResult<Stmt> Stmt::prepare(RetrievalStore& store, std::string_view text) {
  auto& entries = store.statements().entries_;
  auto it = entries.find(std::string(text));
  if (it != entries.end() && it->second.busy) return prepare(store.db(), text);
  if (it == entries.end()) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(store.db(), text.data(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT,
                                &stmt, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return std::unexpected(error_with_code(store.db(), rc));
    }
    it = entries.emplace(std::string(text), StatementCache::Entry{stmt, false}).first;
  }
  it->second.busy = true;
  return Stmt(store.db(), it->second.stmt, &it->second.busy);
}

void StatementCache::clear() {
  for (auto& [text, entry] : entries_) sqlite3_finalize(entry.stmt);
  entries_.clear();
}

Stmt::~Stmt() {
  if (stmt_ == nullptr) return;
  if (cached_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *cached_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
}

void Stmt::record(DbError error) {
  if (failed_) return;
  failed_ = true;
  error_ = std::move(error);
}

Stmt& Stmt::bind(int index, std::string_view text) {
  // A null pointer would bind NULL; an empty text stays an empty TEXT.
  const char* data = text.data() != nullptr ? text.data() : "";
  int rc = sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) record(error_with_code(db_, rc));
  return *this;
}

Stmt& Stmt::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) record(error_with_code(db_, rc));
  return *this;
}

Stmt& Stmt::bind(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) record(error_with_code(db_, rc));
  return *this;
}

Stmt& Stmt::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  // A zero-length blob is still a BLOB, not NULL.
  static const std::uint8_t empty = 0;
  const void* data = bytes.empty() ? &empty : bytes.data();
  int rc = sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) record(error_with_code(db_, rc));
  return *this;
}

Stmt& Stmt::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) record(error_with_code(db_, rc));
  return *this;
}

DbResult<bool> Stmt::step() {
  if (failed_) return std::unexpected(error_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  record(error_with_code(db_, rc));
  return std::unexpected(error_);
}

DbResult<void> Stmt::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

DbResult<void> Stmt::reset() {
  if (failed_) return std::unexpected(error_);
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  return {};
}

DbResult<void> Stmt::check() const {
  if (failed_) return std::unexpected(error_);
  return {};
}

bool Stmt::expect_type(int col, int type, bool allow_null) {
  const auto mismatch = column_type_mismatch(stmt_, col, type, allow_null);
  if (!mismatch) return true;
  record(DbError{0, *mismatch});
  return false;
}

bool Stmt::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::string Stmt::text(int col) {
  if (!expect_type(col, SQLITE_TEXT, false)) return {};
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::string> Stmt::opt_text(int col) {
  if (!expect_type(col, SQLITE_TEXT, true) || is_null(col)) return std::nullopt;
  return text(col);
}

std::int64_t Stmt::integer(int col) {
  if (!expect_type(col, SQLITE_INTEGER, false)) return 0;
  return sqlite3_column_int64(stmt_, col);
}

std::optional<std::int64_t> Stmt::opt_integer(int col) {
  if (!expect_type(col, SQLITE_INTEGER, true) || is_null(col)) return std::nullopt;
  return sqlite3_column_int64(stmt_, col);
}

double Stmt::real(int col) {
  int actual = sqlite3_column_type(stmt_, col);
  if (actual != SQLITE_INTEGER && !expect_type(col, SQLITE_FLOAT, false)) return 0;
  return sqlite3_column_double(stmt_, col);
}

std::vector<std::uint8_t> Stmt::blob(int col) {
  if (!expect_type(col, SQLITE_BLOB, false)) return {};
  auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
  return p == nullptr ? std::vector<std::uint8_t>{} : std::vector<std::uint8_t>(p, p + n);
}

DbResult<std::vector<std::string>> collect_texts(Stmt& st) {
  return collect(st, [](Stmt& row) { return row.text(0); });
}

DbResult<std::int64_t> single_integer(Stmt& st) {
  LR_TRY_ASSIGN(bool row, st.step());
  if (!row) return std::unexpected(no_rows_error());
  auto value = st.integer(0);
  LR_TRY(st.check());
  return value;
}

DbResult<void> exec(sqlite3* db, std::string_view text) {
  std::string owned(text);
  char* message = nullptr;
  int rc = sqlite3_exec(db, owned.c_str(), nullptr, nullptr, &message);
  if (message != nullptr) sqlite3_free(message);
  if (rc != SQLITE_OK) return std::unexpected(error_with_code(db, rc));
  return {};
}

DbResult<Transaction> Transaction::begin(RetrievalStore& store) {
  LR_TRY(exec(store.db(), "BEGIN DEFERRED"));
  return Transaction(store.db(), &store.context());
}

DbResult<void> Transaction::commit() {
  if (context_->before_commit != nullptr) LR_TRY(context_->before_commit(*context_));
  auto r = exec(db_, "COMMIT");
  if (r) db_ = nullptr;
  return r;
}

Transaction::~Transaction() {
  if (db_ != nullptr) rollback_if_open(db_);
}

void rollback_if_open(sqlite3* db) {
  if (sqlite3_get_autocommit(db) == 0) (void)exec(db, "ROLLBACK");
}

}  // namespace bv::local_retrieval::sql

#pragma once
// A small layer over the SQLite C interface for the private sessions file:
// statements with bound values and column reads checked by storage class.
// The first error of a statement is kept; later steps report it.
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace bv::private_stores::sql {

inline std::string error_text(sqlite3* db) { return sqlite3_errmsg(db); }

class Stmt {
 public:
  static Result<Stmt> prepare(sqlite3* db, std::string_view text);
  // Borrows a kept statement; it is reset when this ends.
  static Stmt borrow(sqlite3* db, sqlite3_stmt* stmt) { return Stmt(db, stmt, false); }
  Stmt(Stmt&& o) noexcept
      : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)), owned_(o.owned_), error_(std::move(o.error_)) {}
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt();

  Stmt& bind(int index, std::string_view text);
  Stmt& bind(int index, std::int64_t value);
  Stmt& bind(int index, double value);
  Stmt& bind_null(int index);
  template <typename T>
  Stmt& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind_null(index);
  }

  // True when a row is ready, false when done.
  Result<bool> step();
  // Steps to the end; gives the rows changed.
  Result<std::int64_t> run();
  Result<void> reset();
  // The first error of a bind or a column read.
  Result<void> check() const;

  std::string text(int col);
  // The row's own bytes, valid until the next step; empty after a type error.
  std::string_view text_view(int col);
  std::optional<std::string> opt_text(int col);
  std::int64_t integer(int col);
  std::optional<std::int64_t> opt_integer(int col);
  std::optional<double> opt_real(int col);

 private:
  Stmt(sqlite3* db, sqlite3_stmt* stmt, bool owned) : db_(db), stmt_(stmt), owned_(owned) {}
  bool expect_type(int col, int type, bool allow_null);
  void record(std::string error) {
    if (!error_) error_ = std::move(error);
  }
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  bool owned_;
  std::optional<std::string> error_;
};

// Runs statements of fixed text that take no values.
Result<void> exec(sqlite3* db, const char* text);

}  // namespace bv::private_stores::sql

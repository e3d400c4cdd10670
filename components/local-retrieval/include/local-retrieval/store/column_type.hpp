#pragma once
// The storage-class check of a column read, shared by every store that reads
// SQLite rows and reports a damaged row in one wording.
#include <sqlite3.h>

#include <optional>
#include <string>

namespace bv::local_retrieval::sql {

// The error text when the current row's column is not of the storage class
// `type` (a NULL passes when allowed); nothing when it is.
std::optional<std::string> column_type_mismatch(sqlite3_stmt* stmt, int col, int type, bool allow_null);

}  // namespace bv::local_retrieval::sql

#include "local-retrieval/store/column_type.hpp"

#include <fmt/format.h>

namespace bv::local_retrieval::sql {

namespace {
const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}
}  // namespace

std::optional<std::string> column_type_mismatch(sqlite3_stmt* stmt, int col, int type, bool allow_null) {
  const int actual = sqlite3_column_type(stmt, col);
  if (actual == type || (allow_null && actual == SQLITE_NULL)) return std::nullopt;
  const char* name = sqlite3_column_name(stmt, col);
  return fmt::format("Invalid column type {} at index: {}, name: {}", type_name(actual), col,
                     name != nullptr ? name : "");
}

}  // namespace bv::local_retrieval::sql

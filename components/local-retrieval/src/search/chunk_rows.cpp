#include "search/chunk_rows.hpp"

#include <fmt/format.h>

#include <limits>

namespace bv::local_retrieval::search_rows {

DbResult<std::optional<std::uint32_t>> read_opt_u32(sql::Stmt& st, int col) {
  auto v = st.opt_integer(col);
  LR_TRY(st.check());
  if (!v) return std::optional<std::uint32_t>{};
  if (*v < 0 || *v > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    return std::unexpected(DbError{0, fmt::format("Integer {} out of range at index {}", *v, col)});
  }
  return std::optional<std::uint32_t>{static_cast<std::uint32_t>(*v)};
}

DbResult<ChunkRow> read_chunk_row(sql::Stmt& st, int tail) {
  ChunkRow row;
  SearchHit& h = row.hit;
  h.id = st.text(0);
  h.source_id = st.text(1);
  h.relative_path = st.text(2);
  h.text = st.text(3);
  h.context_header = st.text(4);
  h.origin = st.text(5);
  row.version_added = st.integer(6);
  row.version_removed = st.opt_integer(7);
  const int col = tail;
  LR_TRY(st.check());
  LR_TRY_ASSIGN(h.page, read_opt_u32(st, col));
  auto language = st.opt_text(col + 1);
  LR_TRY_ASSIGN(auto line_start, read_opt_u32(st, col + 2));
  LR_TRY_ASSIGN(auto line_end, read_opt_u32(st, col + 3));
  h.read_with_cloud = st.integer(col + 4) != 0;
  LR_TRY(st.check());
  h.code = code_span_from_columns(language, line_start, line_end);
  return row;
}

namespace {
bool has_type(sqlite3_stmt* st, int col, int type, bool nullable) {
  const int t = sqlite3_column_type(st, col);
  return t == type || (nullable && t == SQLITE_NULL);
}
bool fits_u32(sqlite3_stmt* st, int col) {
  if (sqlite3_column_type(st, col) == SQLITE_NULL) return true;
  if (sqlite3_column_type(st, col) != SQLITE_INTEGER) return false;
  const auto v = sqlite3_column_int64(st, col);
  return v >= 0 && v <= static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max());
}
}  // namespace

bool row_types_fit(sqlite3_stmt* st, int tail, bool embedding) {
  for (int c = 0; c < 6; ++c) {
    if (!has_type(st, c, SQLITE_TEXT, false)) return false;
  }
  return has_type(st, 6, SQLITE_INTEGER, false) && has_type(st, 7, SQLITE_INTEGER, true) &&
         (!embedding || has_type(st, EMBEDDING_COLUMN, SQLITE_BLOB, false)) && fits_u32(st, tail) &&
         has_type(st, tail + 1, SQLITE_TEXT, true) && fits_u32(st, tail + 2) && fits_u32(st, tail + 3) &&
         has_type(st, tail + 4, SQLITE_INTEGER, false);
}

}  // namespace bv::local_retrieval::search_rows

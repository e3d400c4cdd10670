#include "search/chunk_rows.hpp"

#include <fmt/format.h>

#include <limits>

#include "store/chunk_text.hpp"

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

DbResult<ChunkRow> read_chunk_row(sql::Stmt& st, bool with_embedding) {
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
  int col = 8;
  if (with_embedding) row.embedding = blob_to_floats(st.blob(col++));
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

}  // namespace bv::local_retrieval::search_rows

#pragma once
// The one mapping of a chunk row, as the keyword, code-term and vector
// statements select it, into a SearchHit with its version columns.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "local-retrieval/search/hits.hpp"
#include "local-retrieval/store/sources.hpp"
#include "store/sqlite.hpp"

namespace bv::local_retrieval::search_rows {

// The columns every chunk statement of search selects, in this order; the
// vector statement puts v.embedding after c.version_removed.
inline constexpr const char* HEAD_COLUMNS =
    "c.id, c.source_id, c.relative_path, c.text, c.context_header, c.origin, c.version_added, c.version_removed";
inline constexpr const char* TAIL_COLUMNS =
    "c.page, c.code_language, c.code_line_start, c.code_line_end, c.read_with_cloud";

struct ChunkRow {
  SearchHit hit;
  std::int64_t version_added = 0;
  std::optional<std::int64_t> version_removed;
};

// Column of c.page: after the head columns, and after v.embedding in the
// vector statement.
inline constexpr int FTS_TAIL = 8;
inline constexpr int EMBEDDING_COLUMN = 8;
inline constexpr int VECTOR_TAIL = 9;

// Reads the current row, the tail columns starting at tail. A wrong type or
// a value outside its width is a read error.
DbResult<ChunkRow> read_chunk_row(sql::Stmt& st, int tail);

// Whether every column of the current row has the type read_chunk_row needs
// (without reading any text), and the row's integers fit their widths; the
// embedding column, when given, must be a BLOB.
bool row_types_fit(sqlite3_stmt* st, int tail, bool embedding);

inline bool visible(const ChunkRow& row, const Pins& pins) {
  return chunk_visible(pins, row.hit.source_id, row.version_added, row.version_removed);
}

// Visible, and not where nothing can be reached now.
inline bool shown(const ChunkRow& row, const Pins& pins, const Unreachable& away) {
  return visible(row, pins) && (away.empty() || !away.hides(row.hit.source_id, row.hit.relative_path));
}

// A nullable integer column that must fit in an unsigned 32-bit value.
DbResult<std::optional<std::uint32_t>> read_opt_u32(sql::Stmt& st, int col);

}  // namespace bv::local_retrieval::search_rows

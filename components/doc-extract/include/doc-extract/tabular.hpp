#pragma once
// Marked text and table layout. Extractors that meet tables write "marked
// text": ordinary text with four control characters for rows and cells.
// TextBuilder::push_block lays the tables out and moves section offsets to the
// matching places of the final text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "doc-extract/extract.hpp"

namespace bv::doc_extract {

inline constexpr char ROW_START = '\x04';
inline constexpr char CELL_END = '\x01';
inline constexpr char ROW_END = '\x02';
inline constexpr char HEADER_ROW = '\x03';

// A table's record layout (and a CSV file's text) stops at 50 MiB.
inline constexpr std::uint64_t kTableTextLimit = 52'428'800;

struct TableRow {
  std::vector<std::string> cells;  // trimmed; an empty cell keeps its column
  bool header = false;
};

class TextBuilder {
 public:
  // Lays out the marked text. offsets are byte offsets into it, ascending; on
  // return each points at the same place in the returned text.
  static std::string push_block(std::string_view marked, std::vector<std::uint64_t>& offsets);
};

// Appends the rows' layout to out (records when the first of two or more rows
// is a flagged header with two or more cells, lines otherwise) and empties rows.
void render_table_text(std::string& out, std::vector<TableRow>& rows);

// The spreadsheet name of a zero-based column: 0 "A", 25 "Z", 26 "AA".
std::string column_letters(std::uint64_t index);

// TextBuilder::push_block over an extractor's text, moving its marks along.
void lay_out_tables(std::string& text, std::vector<SectionMark>& marks);

// True when the text holds a row, cell or row-end marker.
bool has_table_markers(std::string_view text);

}  // namespace bv::doc_extract

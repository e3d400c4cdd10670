#pragma once
// Spreadsheet workbooks (XLSX) as records: the first row of each sheet names
// the columns, every later row becomes "name: value" lines and a blank line,
// with a "sheet {name}, row {n}" mark. Values are read as stored (no number
// formatting); shared strings, booleans and cached formula results are
// resolved.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "doc-extract/extract.hpp"

namespace bv::doc_extract {

// The caps on the cell values of a workbook, on one sheet's text and on the
// workbook's text.
inline constexpr std::uint64_t kXlsxTextLimit = 52'428'800;
// Columns A to XFD.
inline constexpr std::uint64_t kXlsxMaxColumns = 16'384;

struct SheetCell {
  std::uint32_t column = 0;  // zero-based: column A is 0
  std::string value;         // never empty
  bool operator==(const SheetCell&) const = default;
};

struct SheetRow {
  std::uint64_t number = 0;  // the spreadsheet's row number, from 1
  std::vector<SheetCell> cells;
  bool operator==(const SheetRow&) const = default;
};

// The leading ASCII letters of a cell reference ("AB" of "AB12").
std::string_view cell_column_letters(std::string_view reference);
// The zero-based column of a reference, letters of either case; none without
// letters or past XFD.
std::optional<std::uint32_t> cell_column_index(std::string_view reference);

// Relationship id to target; a later relationship with the same id wins.
std::expected<std::map<std::string, std::string, std::less<>>, ExtractError> xlsx_relationships(std::string_view xml);

// One sheet's records. header holds the first row's cells (the column names);
// rows are the rows after it, in order. In a row, cells are placed by column
// and a later cell of a column replaces an earlier one. Mark offsets are
// relative to the sheet's text.
ExtractResult render_sheet_records(std::string_view label, std::vector<SheetCell> header, std::vector<SheetRow> rows);

ExtractResult extract_xlsx(std::span<const std::uint8_t> bytes);

}  // namespace bv::doc_extract

#include "doc-extract/xlsx.hpp"

#include <gtest/gtest.h>

#include "doc-extract/text.hpp"
#include "support/office_fixtures.hpp"

namespace bv::doc_extract {
namespace {
namespace BV_UNITY_ID {

using testing::office_fixture;

ExtractResult xlsx(std::string_view name) { return extract_xlsx(office_fixture(name)); }

// "name: value" lines of one record.
std::string record(std::initializer_list<std::pair<std::string, std::string>> lines) {
  std::string s;
  for (const auto& [name, value] : lines) s += name + ": " + value + "\n";
  return s + "\n";
}

// A sheet's name stands in the label of each of its rows, cut at a
// character's end to fit the record it labels; the row's number stays whole.
TEST(Xlsx, ASheetsNameIsCutInEachRowsLabelToFitItsRecord) {
  std::string long_name;
  for (int k = 0; k < 4096; ++k) long_name += "\xC3\x9C";
  for (const auto& [file, name] : {std::pair<std::string, std::string>{"short_sheet_name.xlsx", "Sheet1"},
                                   std::pair<std::string, std::string>{"long_sheet_name.xlsx", long_name}}) {
    const ExtractResult r = xlsx(file);
    ASSERT_TRUE(r) << file << ": " << r.error().display();
    ASSERT_EQ(r->marks.size(), 15'000u) << file;
    for (std::size_t k = 0; k < r->marks.size(); ++k) {
      const std::string& label = r->marks[k].label;
      const std::string tail = ", row " + std::to_string(k + 2);
      ASSERT_TRUE(label.starts_with("sheet ") && label.ends_with(tail)) << file << ": " << label;
      const std::string kept = label.substr(6, label.size() - 6 - tail.size());
      EXPECT_TRUE(is_valid_utf8(kept)) << file << " row " << k + 2;
      EXPECT_TRUE(kept == name || (name.starts_with(kept) && kept.size() >= 40)) << file << ": " << label;
      const std::uint64_t end = k + 1 < r->marks.size() ? r->marks[k + 1].offset : r->text.size();
      EXPECT_LE(label.size(), label_allowance(end - r->marks[k].offset)) << file << ": " << label;
    }
    if (name.size() < 40) {
      EXPECT_EQ(r->marks.back().label, "sheet Sheet1, row 15001");
    }
  }
}

TEST(CellColumn, LettersAndIndexes) {
  EXPECT_EQ(cell_column_letters("AB12"), "AB");
  EXPECT_EQ(cell_column_letters("b2"), "b");
  EXPECT_EQ(cell_column_letters("12"), "");
  EXPECT_EQ(cell_column_letters("\xC3\x84" "1"), "");
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"A1", 0},    {"Z9", 25},      {"AA1", 26},     {"b2", 1},  {"xfd1", 16383}, {"XFD1048576", 16383},
      {"XFE1", std::nullopt}, {"ZZZZ1", std::nullopt}, {"AAAAAAAAAAAAAAAAAAAAAAAAAA1", std::nullopt},
      {"1", std::nullopt}, {"", std::nullopt}, {"A", 0},
  };
  for (const auto& [ref, index] : cases) EXPECT_EQ(cell_column_index(ref), index) << ref;
}

TEST(XlsxRelationships, IdToTargetLaterWins) {
  const auto map = xlsx_relationships(
      "<Relationships xmlns=\"x\"><Relationship Id=\"rId1\" Target=\"a.xml\"/>"
      "<Relationship Id=\"rId2\" Target=\"b&amp;.xml\"></Relationship><Relationship Id=\"rId1\" Target=\"c.xml\"/>"
      "<Relationship Id=\"rId3\"/><Relationship Target=\"d.xml\"/><r:Relationship r:Id=\"rId4\" r:Target=\"e\"/>"
      "</Relationships>");
  ASSERT_TRUE(map) << map.error().display();
  EXPECT_EQ(*map, (std::map<std::string, std::string, std::less<>>{
                      {"rId1", "c.xml"}, {"rId2", "b&.xml"}, {"rId4", "e"}}));
  EXPECT_EQ(xlsx_relationships("<Relationships><Relationship></Relationships>").error().kind,
            ExtractError::Kind::Parse);
}

TEST(RenderSheetRecords, NamesByColumnAndTheLastCellOfAColumn) {
  const std::vector<SheetCell> header = {{2, "  Gamma  "}, {0, "Alpha"}, {0, "First"}};
  const std::vector<SheetRow> rows = {
      {4, {{1, "b"}, {0, " a "}, {5, "f"}, {1, "b2"}, {2, "c"}}},
      {6, {{3, "   "}}},
      {9, {{0, "x"}}},
  };
  const ExtractResult r = render_sheet_records("sheet S", header, rows);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->text, record({{"First", "a"}, {"B", "b2"}, {"  Gamma  ", "c"}, {"F", "f"}}) + record({{"First", "x"}}));
  EXPECT_EQ(r->marks, (std::vector<SectionMark>{{"sheet S, row 4", 0}, {"sheet S, row 9", 34}}));
}

TEST(RenderSheetRecords, SheetTextPastTheCapIsTooLarge) {
  const std::vector<SheetCell> header = {{0, std::string(1 << 20, 'N')}};
  std::vector<SheetRow> rows;
  for (std::uint64_t n = 2; n <= 51; ++n) rows.push_back(SheetRow{n, {{0, "v"}}});
  // 49 records of 1,048,581 bytes, then a line whose value ends past 52,428,799.
  EXPECT_EQ(render_sheet_records("sheet S", header, rows).error(), ExtractError::too_large(52'429'049, kXlsxTextLimit));
}

TEST(Xlsx, FirstRowNamesTheRecords) {
  const ExtractResult r = xlsx("sales.xlsx");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->text, "Name: Ann\nAge: 34\n\n");
  EXPECT_EQ(r->marks, (std::vector<SectionMark>{{"sheet Sales, row 2", 0}}));
}

TEST(Xlsx, ValuesAsStored) {
  const ExtractResult r = xlsx("values.xlsx");
  ASSERT_TRUE(r) << r.error().display();
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"true", "TRUE"},   {"false", "FALSE"}, {"empty boolean", "FALSE"}, {"date", "45123"}, {"decimal", "3.5"},
      {"error", "#N/A"},  {"formula", "42"},  {"shared", "padded"},       {"rich", "Rich textph"},
  };
  std::string want;
  std::vector<SectionMark> marks;
  std::uint64_t number = 2;
  const auto add = [&](std::string text) {
    marks.push_back(SectionMark{"sheet Values, row " + std::to_string(number++), want.size()});
    want += text;
  };
  for (const auto& [kind, value] : rows) add(record({{"Kind", kind}, {"Value", value}}));
  // Shared-string indexes past the table or past 64 bits drop the cell.
  add(record({{"Kind", "past the table"}}));
  add(record({{"Kind", "past 64 bits"}}));
  add(record({{"Kind", "entity"}, {"Value", "a & b A"}}));
  add(record({{"Kind", "empty shared"}}));
  EXPECT_EQ(r->text, want);
  EXPECT_EQ(r->marks, marks);
}

TEST(Xlsx, RowsByNumberCellsByReference) {
  const ExtractResult r = xlsx("layout.xlsx");
  ASSERT_TRUE(r) << r.error().display();
  const std::vector<std::pair<std::string, std::string>> records = {
      {"5", record({{"Name", "five"}, {"C", "under C"}})},
      {"7", record({{"Name", "lower"}, {"B", "case"}})},
      {"8", record({{"Name", "eight"}})},
      {"10", record({{"XFD", "last column"}})},
      {"11", record({{"Name", "left"}, {"B", "second"}})},
      {"12", record({{"Name", "row past 64 bits"}})},
      {"18446744073709551615", record({{"Name", "last row"}})},
      {"18446744073709551615", record({{"Name", "after the last"}})},
  };
  std::string want;
  std::vector<SectionMark> marks;
  for (const auto& [number, text] : records) {
    marks.push_back(SectionMark{"sheet Layout, row " + number, want.size()});
    want += text;
  }
  EXPECT_EQ(r->text, want);
  EXPECT_EQ(r->marks, marks);
}

TEST(Xlsx, EmptyFirstRowNamesColumnsByLetters) {
  const ExtractResult r = xlsx("empty_first_row.xlsx");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->text, "A: x\nB: y\n\n");
  EXPECT_EQ(r->marks, (std::vector<SectionMark>{{"sheet Blank, row 2", 0}}));
}

TEST(Xlsx, SheetsInWorkbookOrderWithMarksIntoTheWorkbookText) {
  const ExtractResult r = xlsx("two_sheets.xlsx");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->text, "Key: one\n\nKey: two\n\nItem: pen\nQty: 3\n\n");
  EXPECT_EQ(r->marks, (std::vector<SectionMark>{
                          {"sheet First, row 2", 0}, {"sheet First, row 3", 10}, {"sheet Second, row 4", 20}}));
}

TEST(Xlsx, Failures) {
  const std::vector<std::pair<std::string, ExtractError>> cases = {
      {"no_sheets.xlsx", ExtractError::parse("workbook has no sheets")},
      {"no_relationships.xlsx", ExtractError::parse("sheet 'Sales' has no matching worksheet part")},
      {"missing_sheet_part.xlsx", ExtractError::parse("missing required part: xl/worksheets/sheet9.xml")},
      {"no_workbook.xlsx", ExtractError::parse("missing required part: xl/workbook.xml")},
      {"single_row.xlsx", ExtractError::no_text_layer()},
      {"budget.xlsx", ExtractError::too_large(52'428'801, kXlsxTextLimit)},
      // The header's four bytes and five copies of 10 MiB pass the cap on cell values.
      {"shared_values.xlsx", ExtractError::too_large(4 + 5 * (10u << 20), kXlsxTextLimit)},
      {"long_names.xlsx", ExtractError::too_large(2 * 26 * 1'048'581, kXlsxTextLimit)},
      {"encrypted.docx", ExtractError::encrypted()},
  };
  for (const auto& [name, error] : cases) {
    const ExtractResult r = xlsx(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), error) << name << ": " << r.error().display();
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::doc_extract

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "doc-extract/tabular.hpp"
#include "support/fixtures.hpp"

namespace bv::doc_extract {
namespace {
namespace BV_UNITY_ID {

// Marked text written readably: '[' ROW_START, '|' CELL_END, ']' ROW_END, '^' HEADER_ROW.
std::string marked(std::string_view readable) {
  std::string out;
  for (char ch : readable) {
    switch (ch) {
      case '[':
        out += ROW_START;
        break;
      case '|':
        out += CELL_END;
        break;
      case ']':
        out += ROW_END;
        break;
      case '^':
        out += HEADER_ROW;
        break;
      default:
        out += ch;
    }
  }
  return out;
}

std::string lay_out(std::string_view readable) {
  std::vector<std::uint64_t> none;
  return TextBuilder::push_block(marked(readable), none);
}

struct LayoutCase {
  const char* name;
  const char* marked;
  const char* text;
};

class TextBuilderLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(TextBuilderLayout, GivesTheTextOfTheMarkedText) { EXPECT_EQ(lay_out(GetParam().marked), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Cases, TextBuilderLayout,
    ::testing::Values(
        LayoutCase{"no_markers", "plain  text\n\n kept ", "plain  text\n\n kept "},
        LayoutCase{"record_layout", "Intro\n[^Name|Age|][Ann| 34 |]\nAfter", "Intro\n\nName: Ann\nAge: 34\n\nAfter"},
        LayoutCase{"line_layout_without_header", "Intro\n[Name|Age|][Ann| 34 |]\nAfter",
                   "Intro\n\nName Age\n\nAnn 34\n\nAfter"},
        LayoutCase{"single_header_row_is_lines", "[^Name|Age|]", "Name Age\n\n"},
        LayoutCase{"header_of_one_cell_is_lines", "[^Name|][Ann|]", "Name\n\nAnn\n\n"},
        LayoutCase{"extra_cell_named_by_letters", "[^Name|Age|][Ann|34|Oslo|]", "Name: Ann\nAge: 34\nC: Oslo\n\n"},
        LayoutCase{"empty_header_cell_named_by_letters", "[^Name||][Ann|34|]", "Name: Ann\nB: 34\n\n"},
        LayoutCase{"empty_cell_keeps_its_column", "[^Name|Age|City|][Ann||Oslo|]", "Name: Ann\nCity: Oslo\n\n"},
        LayoutCase{"all_empty_row_dropped", "[^Name|Age|][ | |][Ann|34|]", "Name: Ann\nAge: 34\n\n"},
        LayoutCase{"far_cell_named_by_letters", "[^Name|Age|][Ann|34|][|||x|]", "Name: Ann\nAge: 34\n\nD: x\n\n"},
        LayoutCase{"tables_across_white_space_merge", "[^Name|Age|]\n \t\n[Ann|34|]", "Name: Ann\nAge: 34\n\n"},
        LayoutCase{"text_between_tables_splits_them", "[^Name|Age|]x[Ann|34|]", "Name Age\n\nx\n\nAnn 34\n\n"},
        LayoutCase{"stray_cell_end_splits_tables", "[^Name|Age|]|[Ann|34|]", "Name Age\n\nAnn 34\n\n"},
        LayoutCase{"stray_cell_end_is_a_word_break", "a|b", "a b"},
        LayoutCase{"stray_cell_end_after_space_adds_nothing", "a |b", "a b"},
        LayoutCase{"stray_row_end_is_a_line_break", "a]b", "a\nb"},
        LayoutCase{"stray_row_end_at_start_adds_nothing", "]b", "b"},
        LayoutCase{"stray_header_marker_dropped", "a^b", "ab"},
        LayoutCase{"line_feed_in_cell_becomes_space", "[two\nlines|]", "two lines\n\n"},
        LayoutCase{"last_cell_without_cell_end", "[^Name|Age][Ann|34]", "Name: Ann\nAge: 34\n\n"},
        LayoutCase{"unfinished_row_keeps_its_tail", "x\n[a|b|tail ", "x\ntail\n"},
        LayoutCase{"row_left_open_is_lost", "[a|b|[^c|d|][e|f|]", "c: e\nd: f\n\n"},
        LayoutCase{"trailing_white_space_after_table_dropped", "[a|]\n\n  ", "a\n\n"},
        LayoutCase{"separation_after_one_line_feed", "x\n[a|]", "x\n\na\n\n"},
        LayoutCase{"unicode_white_space_trimmed",
                   "[\xC2\xA0"
                   "a\xE3\x80\x80|]",
                   "a\n\n"}),
    testing::CaseName());

TEST(TextBuilderOffsets, UnmarkedTextKeepsEveryOffset) {
  std::vector<std::uint64_t> offsets{0, 3, 7, 100};
  EXPECT_EQ(TextBuilder::push_block("abc def", offsets), "abc def");
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 3, 7, 7}));
}

TEST(TextBuilderOffsets, MoveWithTheTextAroundTables) {
  // "Intro\n" is 6 bytes; the table starts at 6; "After" follows the table.
  const std::string text = marked("Intro\n[^Name|Age|][Ann|34|]\nAfter");
  const std::uint64_t table = 6, after = text.find("After");
  std::vector<std::uint64_t> offsets{0, table, table + 2, after};
  const std::string out = TextBuilder::push_block(text, offsets);
  ASSERT_EQ(out, "Intro\n\nName: Ann\nAge: 34\n\nAfter");
  // The table's own offsets land before its separating blank line.
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 6, 6, out.find("After")}));
}

TEST(TextBuilderOffsets, InsideWhiteSpaceAfterATableLandAtTheNextText) {
  const std::string text = marked("[a|]\n\nb");
  std::vector<std::uint64_t> offsets{5};
  const std::string out = TextBuilder::push_block(text, offsets);
  EXPECT_EQ(out, "a\n\nb");
  EXPECT_EQ(offsets[0], 3u);
}

// A record layout that reaches the cap, counted to the end of a value,
// falls back to the line layout for the whole table.
TEST(TextBuilderLimit, RecordLayoutFallsBackToLinesAtTheCap) {
  // Buffer before the big value: "Name: Ann\n\n" (11) + "Name: " (6).
  const std::size_t prefix = 11 + 6;
  for (const std::size_t total : {kTableTextLimit - 1, kTableTextLimit}) {
    const std::string big(total - prefix, 'x');
    std::string text = marked("[^Name|Age|][Ann|]");
    text += ROW_START + big + CELL_END + ROW_END;
    std::vector<std::uint64_t> none;
    const std::string out = TextBuilder::push_block(text, none);
    if (total < kTableTextLimit) {
      EXPECT_EQ(out.substr(0, 17), "Name: Ann\n\nName: ") << total;
      EXPECT_EQ(out.size(), total + 2);
    } else {
      EXPECT_EQ(out.substr(0, 20), "Name Age\n\nAnn\n\nxxxxx") << total;
      EXPECT_EQ(out.size(), 15 + big.size() + 2);
    }
  }
}

TEST(RenderTableText, EmptiesTheRowsAndIgnoresAnEmptyList) {
  std::string out = "x";
  std::vector<TableRow> rows;
  render_table_text(out, rows);
  EXPECT_EQ(out, "x");
  rows = {TableRow{{"Name", "Age"}, true}, TableRow{{"Ann", "34"}, false}};
  render_table_text(out, rows);
  EXPECT_EQ(out, "x\n\nName: Ann\nAge: 34\n\n");
  EXPECT_TRUE(rows.empty());
}

TEST(ColumnLetters, BijectiveBase26AcrossTheLetterBoundaries) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "A"},   {25, "Z"},   {26, "AA"},   {27, "AB"},     {51, "AZ"},
      {52, "BA"}, {701, "ZZ"}, {702, "AAA"}, {18277, "ZZZ"}, {18278, "AAAA"}};
  for (const auto& [index, letters] : cases) EXPECT_EQ(column_letters(index), letters) << index;
  EXPECT_EQ(column_letters(UINT64_MAX).size(), 14u);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::doc_extract

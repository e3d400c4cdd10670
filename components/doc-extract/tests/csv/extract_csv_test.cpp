#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "doc-extract/csv.hpp"
#include "doc-extract/tabular.hpp"
#include "support/fixtures.hpp"

namespace bv::doc_extract {
namespace {
namespace BV_UNITY_ID {

using testing::run_extractor;

using testing::ExtractCase;

class ExtractCsv : public ::testing::TestWithParam<ExtractCase> {};

TEST_P(ExtractCsv, GivesTheTextAndMarks) { testing::expect_extracts(&extract_csv, GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtractCsv,
    ::testing::Values(
        ExtractCase{"one_record", "name,age\nAnn, 34\n", "name: Ann\nage: 34\n\n", {{"row, row 2", 0}}},
        ExtractCase{"extra_field_named_by_letters",
                    "name,age\nAnn,34,Oslo",
                    "name: Ann\nage: 34\nC: Oslo\n\n",
                    {{"row, row 2", 0}}},
        ExtractCase{
            "empty_header_field_named_by_letters", ",age\nAnn,34\n", "A: Ann\nage: 34\n\n", {{"row, row 2", 0}}},
        ExtractCase{"header_used_as_read", " name ,age\nAnn,\n", " name : Ann\n\n", {{"row, row 2", 0}}},
        ExtractCase{"blank_record_counts_but_writes_nothing",
                    "a\nx\n , ,\ny\n",
                    "a: x\n\na: y\n\n",
                    {{"row, row 2", 0}, {"row, row 4", 6}}},
        ExtractCase{"quoted_line_break_stays", "a\n\" two\nlines \"\n", "a: two\nlines\n\n", {{"row, row 2", 0}}},
        ExtractCase{"doubled_quotes_and_quoted_comma",
                    "a,b\n\"say \"\"hi\"\"\",\"x,y\"\n",
                    "a: say \"hi\"\nb: x,y\n\n",
                    {{"row, row 2", 0}}},
        ExtractCase{"crlf_bom_and_empty_lines",
                    "\xEF\xBB\xBF"
                    "a,b\r\n\r\n1,2\r\n",
                    "a: 1\nb: 2\n\n",
                    {{"row, row 2", 0}}},
        ExtractCase{"quote_never_closed_runs_to_the_end", "a\n\"open\nmore", "a: open\nmore\n\n", {{"row, row 2", 0}}},
        ExtractCase{
            "text_after_a_closing_quote_joins_the_field", "a\n\"x\"y\"z\n", "a: xy\"z\n\n", {{"row, row 2", 0}}}),
    testing::CaseName());

TEST(ExtractCsvErrors, EmptyHeaderOnlyAndInvalidUtf8) {
  for (const char* csv : {"", "name,age\n", "name,age\n,\n , \n", "\n\n"}) {
    const ExtractResult r = run_extractor(&extract_csv, csv);
    ASSERT_FALSE(r) << csv;
    EXPECT_EQ(r.error().kind, ExtractError::Kind::NoTextLayer) << csv;
  }
  // Records 2 to 4 are fine; record 5 is not UTF-8, so nothing is kept.
  const ExtractResult late = run_extractor(&extract_csv, "a\n1\n2\n3\nbad \xFF\n6\n");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ExtractError::Kind::Parse);
  EXPECT_NE(late.error().message.find("record 5"), std::string::npos) << late.error().message;
  const ExtractResult first = run_extractor(&extract_csv, "\xC3\n1\n");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, ExtractError::Kind::Parse);
}

TEST(ExtractCsvLimit, TextPastFiftyMebibytesIsTooLarge) {
  // "a: " and the value: the cap is reached at the end of the value.
  for (const std::size_t text_len : {kTableTextLimit - 1, kTableTextLimit}) {
    const std::string csv = "a\n" + std::string(text_len - 3, 'v');
    const ExtractResult r = run_extractor(&extract_csv, csv);
    if (text_len < kTableTextLimit) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->text.size(), text_len + 2);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), "52428801 bytes is over the 52428800 byte limit");
    }
  }
}

// A run of empty fields holds nothing of its own: a 4 MiB file of commas
// around one value (in a row, or under a header of commas) took the helper
// past its 384 MiB limit, a string a field. It reads, and costs the helper
// and its reader in this process under 64 MiB more than a two-line file.
TEST(ExtractCsvCost, EmptyFieldsByTheMillionCostNoMoreThanTheirValues) {
  constexpr std::size_t kCommas = 4u << 20;
  const std::string commas(kCommas, ',');
  struct Case {
    const char* what;
    std::string file;
    std::string text;
  };
  const Case ordinary{"two lines", "a\nx\n", "a: x\n\n"};
  const Case cases[] = {
      {"a row of commas", "a\n" + commas + "x\n", column_letters(kCommas) + ": x\n\n"},
      {"a header of commas", commas + "h\n" + commas + "x\n", "h: x\n\n"},
  };
  const auto helper_peak = [](const Case& c) {
    const testing::HelperRead h = testing::read_in_helper(testing::bytes_of(c.file), "csv");
    EXPECT_TRUE(h.text) << c.what << ": " << (h.text ? "" : h.text.error());
    if (h.text) {
      EXPECT_EQ(h.text->text, c.text) << c.what;
    }
    EXPECT_GT(h.peak_bytes, 0u) << c.what;
    return static_cast<std::int64_t>(h.peak_bytes);
  };
  const std::int64_t base = helper_peak(ordinary);
  for (const Case& c : cases) {
    const std::int64_t helper = helper_peak(c) - base;
    EXPECT_LT(helper, 64LL << 20) << c.what << ": " << (helper >> 20) << " MiB";
    const std::int64_t in_process =
        testing::peak_growth_in_child([&] { return extract_csv(testing::bytes_of(c.file)).has_value(); });
    EXPECT_GE(in_process, 0) << c.what;
    EXPECT_LT(in_process, 64LL << 20) << c.what << ": " << (in_process >> 20) << " MiB";
  }
}

TEST(RenderCsvRecords, LeavesTheReadErrorInTheSlot) {
  const std::string rest = "1,2\nbad\xFF\n3\n";
  CsvReader header_reader("x,y\n");
  CsvRecord header;
  ASSERT_EQ(header_reader.read_record(header), true);
  CsvReader reader(rest);
  std::uint64_t counter = 1;
  std::optional<std::string> error;
  const ExtractResult r = render_csv_records("sheet", header, counter, error, reader);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "x: 1\ny: 2\n\n");
  EXPECT_EQ(r->marks, (std::vector<SectionMark>{{"sheet, row 2", 0}}));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(counter, 3u);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::doc_extract

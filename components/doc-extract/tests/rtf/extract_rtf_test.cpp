#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "doc-extract/rtf.hpp"
#include "support/fixtures.hpp"

namespace bv::doc_extract {
namespace {
namespace BV_UNITY_ID {

using testing::run_extractor;

using testing::ExtractCase;

class ExtractRtf : public ::testing::TestWithParam<ExtractCase> {};

TEST_P(ExtractRtf, GivesTheTextAndMarks) { testing::expect_extracts(&extract_rtf, GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtractRtf,
    ::testing::Values(
        ExtractCase{"hex_escapes_as_windows_1252", "{\\rtf1 \\'e9\\'80\\'81\\'9f}",
                    "\xC3\xA9\xE2\x82\xAC\xC2\x81\xC5\xB8"},
        ExtractCase{"bad_hex_escape_leaves_its_bytes", "{\\rtf1 \\'zz}", "zz"},
        ExtractCase{"unicode_with_fallback", "{\\rtf1 \\u8364?}", "\xE2\x82\xAC"},
        ExtractCase{"surrogate_pair", "{\\rtf1 \\u-10179?\\u-8704?}", "\xF0\x9F\x98\x80"},
        ExtractCase{"hex_fallback_skipped", "{\\rtf1 \\u233\\'3f!}", "\xC3\xA9!"},
        ExtractCase{"lone_low_surrogate_gives_nothing", "{\\rtf1 a\\u-8704?b}", "ab"},
        ExtractCase{"control_word_clears_a_pending_surrogate", "{\\rtf1 a\\u-10179?\\b\\u-8704?b}", "ab"},
        ExtractCase{"out_of_range_unicode_parameter", "{\\rtf1 a\\u99999999999?b}", "ab"},
        ExtractCase{"skipped_destinations", "{\\rtf1{\\fonttbl{\\f0 Arial;}}{\\*\\foo bar}{\\colortbl;}x}", "x"},
        ExtractCase{"star_without_a_control_word_is_not_skipped", "{\\rtf1{\\* kept}}", " kept"},
        ExtractCase{"space_before_a_destination_keeps_it", "{\\rtf1{ \\fonttbl kept}}", " kept"},
        ExtractCase{"paragraphs_never_blank_lines", "{\\rtf1\\par A\\par\\par B}", "A\nB"},
        ExtractCase{"control_symbols", "{\\rtf1 a\\~b\\-c\\_d\\{\\}\\\\\\tab e\\line f}",
                    "a\xC2\xA0"
                    "b-c-d{}\\\te\nf"},
        ExtractCase{"raw_high_bytes_are_latin_1", "{\\rtf1 \xE9\x80}", "\xC3\xA9\xC2\x80"},
        ExtractCase{"table_markers_in_text_ignored",
                    std::string("{\\rtf1 a\x01\x04"
                                "b}"),
                    "ab"},
        ExtractCase{"table_rows_laid_out", "{\\rtf1\\trowd A\\cell B\\cell\\row}", "A B\n\n"},
        ExtractCase{
            "header_row_gives_records",
            "{\\rtf1 Intro\\par\\trowd\\trhdr Name\\cell Age\\cell\\row\\trowd Ann\\cell 34\\cell\\row\\pard After}",
            "Intro\n\nName: Ann\nAge: 34\n\nAfter"},
        ExtractCase{"page_break_marks",
                    "{\\rtf1 One\\par\\page Two\\page Three}",
                    "One\nTwoThree",
                    {{"page 1", 4}, {"page 2", 7}}},
        ExtractCase{"page_mark_moves_with_a_table", "{\\rtf1\\trowd A\\cell\\row\\page B}", "A\n\nB", {{"page 1", 3}}},
        ExtractCase{"text_after_the_last_group", "{\\rtf1 a}b", "ab"},
        ExtractCase{"escape_cut_at_the_end", "{\\rtf1 a}\\'", "a"}),
    testing::CaseName());

TEST(ExtractRtfErrors, HeaderBalanceAndNoText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\\RTF1 x}", "the file could not be parsed: not an RTF file (missing the {\\rtf header)"},
      {" {\\rtf1 x}", "the file could not be parsed: not an RTF file (missing the {\\rtf header)"},
      {"{\\rtf1 x}}", "the file could not be parsed: unbalanced '}' in RTF"},
      {"{\\rtf1 {x}", "the file could not be parsed: unbalanced '{' in RTF"},
      {"{\\rtf1{\\fonttbl x}{\\colortbl y}{\\*\\generator z}}", "no text layer found (scanned or image-only)"},
  };
  for (const auto& [rtf, message] : cases) {
    const ExtractResult r = run_extractor(&extract_rtf, rtf);
    ASSERT_FALSE(r) << rtf;
    EXPECT_EQ(r.error().display(), message) << rtf;
  }
}

TEST(ParseControl, NamesParametersAndEnds) {
  struct Case {
    std::string bytes;
    std::string name;
    std::optional<std::int32_t> param;
    std::size_t end;
  };
  const std::vector<Case> cases = {
      {"\\par x", "par", std::nullopt, 5},
      {"\\PAR0 x", "par", 0, 6},
      {"\\b-12x", "b", -12, 5},
      {"\\u-2147483648 ", "u", INT32_MIN, 14},
      {"\\u2147483648 ", "u", std::nullopt, 13},
      {"\\b99999999999x", "b", std::nullopt, 13},
      {"\\~ x", "~", std::nullopt, 2},
      {"\\\xE9", "\xC3\xA9", std::nullopt, 2},
      {"\\", "", std::nullopt, 1},
  };
  for (const Case& c : cases) {
    const RtfControl cw = parse_control(c.bytes, 0);
    EXPECT_EQ(cw.name, c.name) << c.bytes;
    EXPECT_EQ(cw.param, c.param) << c.bytes;
    EXPECT_EQ(cw.end, c.end) << c.bytes;
  }
}

TEST(Windows1252, TableAndUndefinedBytes) {
  EXPECT_EQ(windows_1252_char(0x80), U'\u20AC');
  EXPECT_EQ(windows_1252_char(0x9F), U'\u0178');
  for (std::uint8_t undefined : {0x81, 0x8D, 0x8F, 0x90, 0x9D}) EXPECT_EQ(windows_1252_char(undefined), undefined);
  EXPECT_EQ(windows_1252_char(0xE9), U'\u00E9');
  std::string out;
  rtf_push_utf16(out, 0xD83D, 0xDE00);
  rtf_push_char(out, 0xD83D);
  rtf_push_char(out, 0x41);
  EXPECT_EQ(out,
            "\xF0\x9F\x98\x80"
            "A");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::doc_extract

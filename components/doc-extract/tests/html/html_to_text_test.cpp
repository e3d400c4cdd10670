#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "doc-extract/html.hpp"
#include "support/fixtures.hpp"

namespace bv::doc_extract {
namespace {
namespace BV_UNITY_ID {

using testing::run_extractor;

using testing::ExtractCase;

class HtmlToText : public ::testing::TestWithParam<ExtractCase> {};

TEST_P(HtmlToText, GivesTheTextAndMarks) { testing::expect_extracts(&html_to_text, GetParam()); }

std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int k = 0; k < times; ++k) out += piece;
  return out;
}

const std::string kRecordTable =
    "<table><tr><th>Name</th><th>Age</th></tr><tr><td>Ann</td><td>34</td></tr>"
    "<tr><td>Bob</td><td>7</td></tr></table>";

INSTANTIATE_TEST_SUITE_P(
    Cases, HtmlToText,
    ::testing::Values(
        ExtractCase{"block_elements_start_lines", "<P>One</P><p>Two</p>", "One\nTwo\n"},
        ExtractCase{"white_space_collapses", "a <b>bold</b>   move", "a bold move"},
        ExtractCase{"one_level_of_decoding", "&amp;lt;", "&lt;"},
        ExtractCase{"named_reference", "&copy; &euro;&hellip;&rdquo;&nbsp;x",
                    "\xC2\xA9 \xE2\x82\xAC\xE2\x80\xA6\xE2\x80\x9D\xC2\xA0x"},
        ExtractCase{"names_are_case_sensitive_and_listed", "a&COPY;b&bogus;c", "abc"},
        ExtractCase{"bare_ampersand_stays", "AT&T and & more", "AT&T and & more"},
        ExtractCase{"hex_and_decimal_references", "&#x1F600;&#X41;&#66;&#+67;",
                    "\xF0\x9F\x98\x80"
                    "ABC"},
        ExtractCase{"surrogate_and_signed_numbers_give_nothing", "a&#55357;&#-65;&#x;&#99999999999;b", "ab"},
        ExtractCase{"reference_window_is_13_bytes", "&abcdefghijklm;|&abcdefghijkl;", "&abcdefghijklm;|"},
        ExtractCase{"reference_cut_by_a_tag", "x &lt<b>y", "x &lty"},
        ExtractCase{"heading_trimmed_with_mark", "<h2> Intro </h2>text", "## Intro\ntext", {{"heading: Intro", 0}}},
        ExtractCase{"heading_after_text",
                    "<p>a</p><H3>Sub <i>title</i></H3>",
                    "a\n### Sub title\n",
                    {{"heading: Sub title", 2}}},
        ExtractCase{"empty_heading_leaves_nothing", "<h1></h1>x<h2>  </h2>", "x\n"},
        ExtractCase{"any_level_closes_a_heading", "<h1>T</h3>x", "# T\nx", {{"heading: T", 0}}},
        ExtractCase{"script_and_style_dropped", "<script>if (a<b) {}</script>after<STYLE>p{}</Style >end", "afterend"},
        ExtractCase{"unclosed_script_drops_the_rest", "before<script>x more", "before"},
        ExtractCase{"comment_dropped", "<!-- c -->text", "text"},
        ExtractCase{"unclosed_comment_drops_the_rest", "before<!-- never closed", "before"},
        ExtractCase{"short_comment_drops_the_rest", "a<!-->b", "a"},
        ExtractCase{"quoted_attribute_holds_the_tag_end", "<p title='a>b' alt=\"c>d\">x</p>", "x\n"},
        ExtractCase{"table_markers_in_text_removed",
                    std::string("a\x01\x04"
                                "b"),
                    "ab"},
        ExtractCase{"cell_outside_a_table_is_a_space", "a<td>b</td>c", "a b c"},
        ExtractCase{"header_row_gives_records", "Intro" + kRecordTable + "After",
                    "Intro\n\nName: Ann\nAge: 34\n\nName: Bob\nAge: 7\n\nAfter"},
        ExtractCase{"nested_table_gives_words",
                    "<table><tr><td>x<table><tr><th>Name</th><th>Age</th></tr><tr><td>Ann</td><td>34</td></tr>"
                    "</table></td></tr></table>",
                    "x Name Age Ann 34\n\n"},
        ExtractCase{"heading_mark_moves_with_the_table",
                    "<table><tr><td>a</td></tr></table><h1>T</h1>",
                    "a\n\n# T\n",
                    {{"heading: T", 3}}},
        ExtractCase{"unfinished_row_keeps_only_its_open_cell", "<table><tr><td>a<td>b", "b\n"},
        // A label is at most 256 bytes, cut at a character's end.
        ExtractCase{"long_heading_label_is_cut", "<h1>" + repeated("\xC3\xA9", 200) + "</h1>",
                    "# " + repeated("\xC3\xA9", 200) + "\n", {{"heading: " + repeated("\xC3\xA9", 123), 0}}},
        // Headings in one row share the row's place: a label is at most 64
        // bytes longer than the text it labels.
        ExtractCase{"headings_in_a_row_fit_the_text_they_label",
                    "<table><tr><td><h2>" + std::string(100, 'a') + "</h2></td><td><h2>b</h2></td></tr></table>",
                    "## " + std::string(100, 'a') + " ## b\n\n",
                    {{"heading: " + std::string(55, 'a'), 0}, {"heading: b", 0}}}),
    testing::CaseName());

TEST(HtmlToTextErrors, InvalidUtf8AndNoVisibleText) {
  const ExtractResult bad = run_extractor(&html_to_text, "ok \xC3(");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "the file could not be parsed: not valid UTF-8 text");
  for (const char* page :
       {"", "<html><head><script>x()</script></head><!-- c --><body> \n </body></html>", "&bogus;<h1> </h1>"}) {
    const ExtractResult r = run_extractor(&html_to_text, page);
    ASSERT_FALSE(r) << page;
    EXPECT_EQ(r.error().kind, ExtractError::Kind::NoTextLayer) << page;
  }
}

TEST(HtmlTables, BlockElementsAndReferencesAreTheListedOnes) {
  for (const char* name : {"p", "div", "summary", "figcaption", "tbody", "br", "title"}) {
    EXPECT_TRUE(is_html_block_element(name)) << name;
  }
  for (const char* name : {"span", "b", "td", "th", "P", ""}) EXPECT_FALSE(is_html_block_element(name)) << name;
  EXPECT_EQ(html_named_reference("trade"), U'\u2122');
  EXPECT_EQ(html_named_reference("Amp"), 0u);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::doc_extract

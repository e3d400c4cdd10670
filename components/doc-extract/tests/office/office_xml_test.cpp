#include "doc-extract/office_xml.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "doc-extract/tabular.hpp"
#include "support/fixtures.hpp"

namespace bv::doc_extract {
namespace {
namespace BV_UNITY_ID {

constexpr const char* kWord = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";

std::string body(const std::string& inner) {
  return std::string("<w:document ") + kWord + "><w:body>" + inner + "</w:body></w:document>";
}

OfficeParagraph plain(std::string text) { return OfficeParagraph{std::move(text), std::nullopt}; }
OfficeParagraph styled(std::string text, std::string style) { return OfficeParagraph{std::move(text), style}; }
OfficeParagraph marker(char m) { return plain(std::string(1, m)); }

struct RunsCase {
  const char* name;
  std::string xml;
  std::vector<OfficeParagraph> paragraphs;
};

class OfficeRuns : public ::testing::TestWithParam<RunsCase> {};

TEST_P(OfficeRuns, GivesTheParagraphsOfThePart) {
  const RunsCase& c = GetParam();
  const auto r = read_office_xml_runs(c.xml);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, c.paragraphs);
}

const char* const kTableRows =
    "<w:tr><w:tc><w:p><w:r><w:t>H</w:t></w:r></w:p></w:tc></w:tr>"
    "<w:tr><w:tc><w:p><w:r><w:t>v</w:t></w:r></w:p></w:tc></w:tr></w:tbl>";
const std::vector<OfficeParagraph> kFlagged = {marker(ROW_START), marker(HEADER_ROW), plain("H"),
                                               marker(CELL_END),  marker(ROW_END),    marker(ROW_START),
                                               plain("v"),        marker(CELL_END),   marker(ROW_END)};
const std::vector<OfficeParagraph> kUnflagged = {marker(ROW_START), plain("H"), marker(CELL_END),
                                                 marker(ROW_END),   marker(ROW_START), plain("v"),
                                                 marker(CELL_END),  marker(ROW_END)};

std::string table_with(const std::string& props) { return body("<w:tbl>" + props + kTableRows); }

std::string header_row(const std::string& tbl_header) {
  return body("<w:tbl><w:tr><w:trPr>" + tbl_header + "</w:trPr><w:tc><w:p><w:r><w:t>H</w:t></w:r></w:p></w:tc></w:tr>"
              "</w:tbl>");
}
const std::vector<OfficeParagraph> kHeaderRow = {marker(ROW_START), marker(HEADER_ROW), plain("H"), marker(CELL_END),
                                                 marker(ROW_END)};
const std::vector<OfficeParagraph> kPlainRow = {marker(ROW_START), plain("H"), marker(CELL_END), marker(ROW_END)};

const char* const kSlideNs =
    "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
    "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"";

std::string sp(const std::string& placeholder, const std::string& text) {
  return "<p:sp><p:nvSpPr><p:nvPr>" + placeholder + "</p:nvPr></p:nvSpPr><p:txBody><a:p><a:r><a:t>" + text +
         "</a:t></a:r></a:p><a:p/></p:txBody></p:sp>";
}

INSTANTIATE_TEST_SUITE_P(
    EventTable, OfficeRuns,
    ::testing::Values(
        RunsCase{"runs_joined_with_preserved_space",
                 body("<w:p><w:r><w:t>Hello</w:t></w:r><w:r><w:t xml:space=\"preserve\"> world</w:t></w:r></w:p>"),
                 {plain("Hello world")}},
        RunsCase{"pstyle_with_and_without_val",
                 body("<w:p><w:pPr><w:pStyle w:val=\"Heading2\"/></w:pPr><w:r><w:t>A</w:t></w:r></w:p>"
                      "<w:p><w:pPr><w:pStyle/></w:pPr><w:r><w:t>B</w:t></w:r></w:p>"
                      "<w:p><w:pPr><w:pStyle w:val=\"Title\"></w:pStyle></w:pPr></w:p>"),
                 {styled("A", "Heading2"), plain("B"), styled("", "Title")}},
        RunsCase{"empty_paragraph", body("<w:p/><w:p></w:p>"), {plain(""), plain("")}},
        RunsCase{"tab_and_break_as_empty_elements_only",
                 body("<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs></w:pPr>"
                      "<w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br w:type=\"page\"/><w:t>c</w:t>"
                      "<w:br>x</w:br><w:tab></w:tab></w:r></w:p><w:tab/>"),
                 {plain("\ta\tb\nc")}},
        RunsCase{"text_outside_t_is_not_read",
                 body("<w:p><w:r><w:instrText>PAGE</w:instrText><w:delText>gone</w:delText><w:t>kept</w:t>"
                      "</w:r>loose</w:p><w:t>outside</w:t>"),
                 {plain("kept")}},
        RunsCase{"entities_and_character_references",
                 body("<w:p><w:r><w:t>&lt;&gt;&amp;&apos;&quot; &#65;&#x41;&nbsp;&copy;&#0;|<![CDATA[cd]]>"
                      "<!--c--></w:t></w:r></w:p>"),
                 {plain("<>&'\" AA|")}},
        RunsCase{"first_row_by_firstRow", table_with("<w:tblPr><w:tblLook w:firstRow=\"1\" w:val=\"0000\"/></w:tblPr>"),
                 kFlagged},
        RunsCase{"first_row_by_firstRow_on", table_with("<w:tblPr><w:tblLook w:firstRow=\"on\"/></w:tblPr>"),
                 kFlagged},
        RunsCase{"first_row_off_wins_over_val", table_with("<w:tblPr><w:tblLook w:firstRow=\"0\" w:val=\"04A0\"/></w:tblPr>"),
                 kUnflagged},
        RunsCase{"first_row_by_val_bit", table_with("<w:tblPr><w:tblLook w:val=\"04A0\"/></w:tblPr>"), kFlagged},
        RunsCase{"first_row_by_val_plus_lower_case", table_with("<w:tblPr><w:tblLook w:val=\"+04a0\"/></w:tblPr>"),
                 kFlagged},
        RunsCase{"val_without_the_bit", table_with("<w:tblPr><w:tblLook w:val=\"0400\"/></w:tblPr>"), kUnflagged},
        RunsCase{"val_not_hexadecimal", table_with("<w:tblPr><w:tblLook w:val=\"x20\"/></w:tblPr>"), kUnflagged},
        RunsCase{"drawingml_table_properties", table_with("<a:tblPr firstRow=\"1\" bandRow=\"1\"/>"), kFlagged},
        RunsCase{"tblHeader_empty", header_row("<w:tblHeader/>"), kHeaderRow},
        RunsCase{"tblHeader_true", header_row("<w:tblHeader w:val=\"true\"/>"), kHeaderRow},
        RunsCase{"tblHeader_on", header_row("<w:tblHeader w:val=\"on\"></w:tblHeader>"), kHeaderRow},
        RunsCase{"tblHeader_zero", header_row("<w:tblHeader w:val=\"0\"/>"), kPlainRow},
        RunsCase{"tblHeader_false", header_row("<w:tblHeader w:val=\"false\"/>"), kPlainRow},
        RunsCase{"nested_table_adds_no_markers",
                 body("<w:tbl><w:tr><w:tc><w:p><w:r><w:t>out</w:t></w:r></w:p>"
                      "<w:tbl><w:tblPr><w:tblLook w:firstRow=\"1\"/></w:tblPr><w:tr><w:tc><w:p><w:r><w:t>in</w:t>"
                      "</w:r></w:p></w:tc></w:tr></w:tbl></w:tc></w:tr>"
                      "<w:tr><w:tc><w:p><w:r><w:t>next</w:t></w:r></w:p></w:tc></w:tr></w:tbl>"),
                 {marker(ROW_START), plain("out"), plain("in"), marker(CELL_END), marker(ROW_END), marker(ROW_START),
                  plain("next"), marker(CELL_END), marker(ROW_END)}},
        RunsCase{"title_placeholders_scoped_to_their_shape",
                 std::string("<p:sld ") + kSlideNs + "><p:cSld><p:spTree>" + sp("<p:ph type=\"ctrTitle\"/>", "Big") +
                     sp("", "plain") + sp("<p:ph type=\"title\"></p:ph>", "Q3 results") +
                     sp("<p:ph type=\"body\" idx=\"1\"/>", "body") + "</p:spTree></p:cSld></p:sld>",
                 {styled("Big", "Title"), styled("", "Title"), plain("plain"), plain(""), styled("Q3 results", "Title"),
                  styled("", "Title"), plain("body"), plain("")}},
        RunsCase{"paragraph_in_a_text_box_keeps_the_outer_text",
                 body("<w:p><w:r><w:t>Before</w:t></w:r><w:r><w:txbxContent><w:p><w:r><w:t>Boxed</w:t></w:r></w:p>"
                      "</w:txbxContent></w:r><w:r><w:t xml:space=\"preserve\"> after</w:t></w:r></w:p>"),
                 {plain("Boxed"), plain("Before after")}}),
    testing::CaseName{});

TEST(OfficeRuns, MismatchedEndTagIsParse) {
  const auto r = read_office_xml_runs(body("<w:p><w:r><w:t>x</w:r></w:t></w:p>"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ExtractError::Kind::Parse);
  const std::string shown = r.error().display();
  EXPECT_TRUE(shown.starts_with("the file could not be parsed: XML error at byte ")) << shown;
  EXPECT_TRUE(shown.ends_with(": end tag </w:r> does not match <w:t>")) << shown;
}

TEST(OfficeRuns, DeclaredEntitiesAreNeverExpanded) {
  const std::string xml = std::string("<?xml version=\"1.0\"?><!DOCTYPE w:document [<!ENTITY a \"AAAA\">") +
                          "<!ENTITY b \"&a;&a;&a;\"><!ENTITY ext SYSTEM \"file:///etc/hostname\">]>" +
                          body("<w:p><w:r><w:t>x&b;&ext;y</w:t></w:r></w:p>");
  const auto r = read_office_xml_runs(xml);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, (std::vector<OfficeParagraph>{plain("xy")}));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::doc_extract

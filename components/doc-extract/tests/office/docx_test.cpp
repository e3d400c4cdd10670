#include "doc-extract/docx.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "support/office_fixtures.hpp"

namespace bv::doc_extract {
namespace {
namespace BV_UNITY_ID {

using testing::office_fixture;

ExtractResult docx(std::string_view name) { return extract_docx(office_fixture(name)); }

TEST(DocxHeadingLevel, FromTheStyleName) {
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"Title", 1},        {"TITLE", 1},       {"heading", 1},        {"Heading1", 1},
      {"Heading2", 2},     {"HEADING3", 3},    {"heading7", 6},       {"Heading0", 1},
      {"heading+4", 4},    {"heading006", 6},  {"heading 1", std::nullopt}, {"heading+", std::nullopt},
      {"heading-1", std::nullopt}, {"Heading1Char", std::nullopt}, {"heading18446744073709551615", 6},
      {"heading18446744073709551616", std::nullopt}, {"Subtitle", std::nullopt}, {"Normal", std::nullopt},
  };
  for (const auto& [style, level] : cases) EXPECT_EQ(docx_heading_level(style), level) << style;
}

TEST(Docx, HeadingLinesAndMarks) {
  const ExtractResult r = docx("headings.docx");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->text,
            "# Annual report\n## Results\nRevenue grew.\n###### Deep\n# Zero\nSpaced\n### Plus\nMinus\nHuge\n# Bare\n");
  EXPECT_EQ(r->marks, (std::vector<SectionMark>{{"heading: Annual report", 0},
                                                {"heading: Results", 16},
                                                {"heading: Deep", 41},
                                                {"heading: Zero", 53},
                                                {"heading: Plus", 67},
                                                {"heading: Bare", 87}}));
}

TEST(Docx, BlankHeadingGetsABareMarkAndNoHashes) {
  const ExtractResult r = docx("blank_heading.docx");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->text, "  \nAfter\n");
  EXPECT_EQ(r->marks, (std::vector<SectionMark>{{"heading: ", 0}}));
}

TEST(Docx, HeadingMarkPointsAtItsLineAfterTableLayout) {
  const ExtractResult r = docx("table_then_heading.docx");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->text, "Intro\n\nName: Ann\nAge: 34\n\nName: Bob\nAge: 7\n\n# Summary\nDone\n");
  ASSERT_EQ(r->marks.size(), 1u);
  EXPECT_EQ(r->marks[0].label, "heading: Summary");
  EXPECT_EQ(r->marks[0].offset, r->text.find("# Summary"));
}

TEST(Docx, Failures) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty_cells.docx", "no text layer found (scanned or image-only)"},
      {"blank.docx", "no text layer found (scanned or image-only)"},
      {"encrypted.docx", "the file is password-protected"},
      {"inflates_60mib.docx", "52428801 bytes is over the 52428800 byte limit"},
      {"no_main_part.docx", "the file could not be parsed: missing required part: word/document.xml"},
      {"not_utf8.docx", "the file could not be parsed: part word/document.xml is not valid UTF-8"},
      {"bad_crc.docx", "the file could not be parsed: CRC error"},
      {"truncated_directory.docx", "the file could not be parsed: Not a zip archive"},
  };
  for (const auto& [name, shown] : cases) {
    const ExtractResult r = docx(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().display(), shown) << name;
  }
  const ExtractResult bomb = docx("inflates_60mib.docx");
  EXPECT_EQ(bomb.error(), ExtractError::too_large(52'428'801, 52'428'800));
  EXPECT_EQ(testing::run_extractor(&extract_docx, "plain text").error().display(),
            "the file could not be parsed: Not a zip archive");
}

TEST(Docx, DoctypesExpandNothingAndReadNoFile) {
  const ExtractResult laughs = docx("laughs.docx");
  ASSERT_TRUE(laughs) << laughs.error().display();
  EXPECT_EQ(laughs->text, "Safe \n");
  const ExtractResult external = docx("external_entity.docx");
  ASSERT_TRUE(external) << external.error().display();
  EXPECT_EQ(external->text, "Kept \n");
  const ExtractResult deep = docx("deep.docx");
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().message.ends_with("elements are nested deeper than 1000 levels")) << deep.error().message;
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::doc_extract

#include "doc-extract/pptx.hpp"

#include <gtest/gtest.h>

#include "doc-extract/tabular.hpp"
#include "support/office_fixtures.hpp"

namespace bv::doc_extract {
namespace {
namespace BV_UNITY_ID {

using testing::office_fixture;

TEST(SlideNumbers, FromSlidePartNamesOnly) {
  const std::vector<std::string> names = {
      "ppt/slides/slide2.xml",  "ppt/slides/slide10.xml",         "ppt/slides/_rels/slide1.xml.rels",
      "ppt/slides/slide+3.xml", "ppt/slides/slideLayout1.xml",    "ppt/slides/slide.xml",
      "ppt/slides/slide-1.xml", "ppt/slides/slide2.xml",          "ppt/slides/slide18446744073709551616.xml",
      "ppt/slides/slide1.XML",  "ppt/notesSlides/notesSlide1.xml", "ppt/slides/slide007.xml",
  };
  EXPECT_EQ(slide_numbers(names), (std::vector<std::uint64_t>{2, 10, 3, 2, 7}));
}

TEST(RenderSlideParagraphs, TitleLinesAndTables) {
  const auto p = [](std::string text, std::optional<std::string> style = std::nullopt) {
    return OfficeParagraph{std::move(text), std::move(style)};
  };
  const auto m = [&](char marker) { return p(std::string(1, marker)); };
  const std::vector<OfficeParagraph> paragraphs = {
      p("Q3 results", "Title"), p("  ", "Title"), p("plain"), p("not a title", "title"),
      m(ROW_START), m(HEADER_ROW), p("Name"), m(CELL_END), p("Team"), m(CELL_END), m(ROW_END),
      m(ROW_START), p("Ann"), m(CELL_END), p("Sales"), m(CELL_END), m(ROW_END),
  };
  EXPECT_EQ(render_slide_paragraphs(paragraphs), "# Q3 results\n  \nplain\nnot a title\n\nName: Ann\nTeam: Sales\n\n");
}

TEST(Pptx, SlidesInNumberOrderWithTheirNotes) {
  const ExtractResult r = extract_pptx(office_fixture("order.pptx"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->text, "Opening words\n# Q3 results\nRevenue up\nSay hello\nTen\n");
  EXPECT_EQ(r->marks, (std::vector<SectionMark>{{"slide 1", 0}, {"slide 2", 14}, {"slide 2 notes", 38}, {"slide 10", 48}}));
}

TEST(Pptx, Failures) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no_slides.pptx", "the file could not be parsed: no slides found in the package"},
      {"empty_slides.pptx", "no text layer found (scanned or image-only)"},
      {"missing_slide.pptx", "the file could not be parsed: missing required part: ppt/slides/slide4.xml"},
      {"encrypted.docx", "the file is password-protected"},
  };
  for (const auto& [name, shown] : cases) {
    const ExtractResult r = extract_pptx(office_fixture(name));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().display(), shown) << name;
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::doc_extract

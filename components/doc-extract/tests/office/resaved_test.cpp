// Documents re-saved by LibreOffice give the same text as the packages we
// wrote, once white space is normalised: a second producer's markup (its own
// namespaces, styles, table properties and slide shapes) reads the same.
#include <gtest/gtest.h>

#include "doc-extract/docx.hpp"
#include "doc-extract/pptx.hpp"
#include "doc-extract/xlsx.hpp"
#include "support/office_fixtures.hpp"

namespace bv::doc_extract {
namespace {
namespace BV_UNITY_ID {

using testing::office_fixture;

// Runs of white space as one space, none at the ends.
std::string normalised(std::string_view s) {
  std::string out;
  bool space = false;
  for (char ch : s) {
    if (ch == ' ' || ch == '\n' || ch == '\t' || ch == '\r') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += ch;
  }
  return out;
}

std::vector<std::string> labels(const ExtractedText& t) {
  std::vector<std::string> out;
  for (const SectionMark& m : t.marks) out.push_back(m.label);
  return out;
}

struct Resaved {
  const char* name;
  Extractor extractor;
  const char* text;
  std::vector<std::string> labels;
};

class ResavedDocuments : public ::testing::TestWithParam<Resaved> {};

TEST_P(ResavedDocuments, ReadTheSameAsTheOriginal) {
  const Resaved& c = GetParam();
  const ExtractResult original = c.extractor(office_fixture(c.name));
  const ExtractResult resaved = c.extractor(office_fixture(std::string("resaved/") + c.name));
  ASSERT_TRUE(original) << original.error().display();
  ASSERT_TRUE(resaved) << resaved.error().display();
  EXPECT_EQ(normalised(original->text), c.text);
  EXPECT_EQ(normalised(resaved->text), c.text);
  EXPECT_EQ(labels(*original), c.labels);
  EXPECT_EQ(labels(*resaved), c.labels);
  // Each mark starts the same text in both.
  ASSERT_EQ(original->marks.size(), resaved->marks.size());
  for (std::size_t k = 0; k < original->marks.size(); ++k) {
    EXPECT_EQ(normalised(std::string_view(original->text).substr(original->marks[k].offset, 12)),
              normalised(std::string_view(resaved->text).substr(resaved->marks[k].offset, 12)))
        << c.name << " " << original->marks[k].label;
  }
}

INSTANTIATE_TEST_SUITE_P(
    LibreOffice, ResavedDocuments,
    ::testing::Values(
        Resaved{"report.docx", &extract_docx,
                "# Annual report # Results Revenue grew by twelve percent. Name: Ann Team: Sales Name: Bob "
                "Team: Support ## Outlook Costs fell in the third quarter.",
                {"heading: Annual report", "heading: Results", "heading: Outlook"}},
        Resaved{"deck.pptx", &extract_pptx,
                "# Quarterly review Revenue grew Costs fell # Next steps Hire two engineers Mention the budget "
                "# Questions Thank you",
                {"slide 1", "slide 2", "slide 2 notes", "slide 3"}},
        Resaved{"book.xlsx", &extract_xlsx,
                "Region: North Units: 12 Active: TRUE Double: 24 Region: South Units: 3.5 Active: FALSE Double: 7 "
                "Name: Ann",
                {"sheet Sales, row 2", "sheet Sales, row 3", "sheet Team, row 2"}}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (char& ch : name) {
        if (ch == '.') ch = '_';
      }
      return name;
    });

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::doc_extract

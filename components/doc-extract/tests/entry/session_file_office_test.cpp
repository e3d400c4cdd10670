// Session files that are Word packages go through the DOCX extractor; other
// office packages are refused before any reading.
#include <gtest/gtest.h>

#include "doc-extract/extract.hpp"
#include "support/fixtures.hpp"
#include "support/office_fixtures.hpp"

namespace bv::doc_extract {
namespace {
namespace BV_UNITY_ID {

using testing::office_fixture;

// Word headings come out as Markdown lines starting with "# ", and only the opening of the text is
// compared. A Word package carries no page counts, so both optionals must stay empty rather than
// hold zero.
TEST(SessionFileOffice, WordPackages) {
  const auto report = extract_session_file(office_fixture("report.docx"), "cv.docx");
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->text.starts_with("# Annual report\n# Results\n")) << report->text;
  EXPECT_FALSE(report->pages_total.has_value());
  EXPECT_FALSE(report->pages_used.has_value());

  // Every fixture is passed under the name cv.docx, so the differing errors can come only from the
  // bytes. The blank document shares ScannedPdf, the answer for a file without extractable text,
  // instead of Empty.
  const std::vector<std::pair<std::string, SessionFileError>> refused = {
      {"blank.docx", SessionFileError::ScannedPdf},
      {"order.pptx", SessionFileError::UnsupportedType},
      {"sales.xlsx", SessionFileError::UnsupportedType},
      {"no_main_part.docx", SessionFileError::UnsupportedType},
      {"encrypted.docx", SessionFileError::OldWordFormat},
      {"inflates_60mib.docx", SessionFileError::TooLarge},
  };
  for (const auto& [name, error] : refused) {
    const auto r = extract_session_file(office_fixture(name), "cv.docx");
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), error) << name;
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::doc_extract

// Scanned pages, the scan plan and its pictures, in process and through the
// worker, and PDF session files.
#include <gtest/gtest.h>

#include "doc-extract/pdf_scan.hpp"
#include "support/fixtures.hpp"
#include "support/pdf_fixtures.hpp"

namespace bv::doc_extract {
namespace {
namespace BV_UNITY_ID {

using testing::pdf_fixture;

// Default-constructed strings stand for pages without text, so this describes a document made of
// scans only until a test fills in entries.
std::vector<std::string> no_text(std::size_t pages) { return std::vector<std::string>(pages); }

// The reason comes last here, though it is the first member of PdfScanItem, so that items to be
// read can leave it out. Indexes count from 0 and pages from 1.
PdfScanItem item(std::uint64_t index, std::uint32_t page, bool figure, std::optional<std::string> reason = {}) {
  return PdfScanItem{std::move(reason), index, page, figure};
}

TEST(PdfScan, PageLimitCountsOnlyPagesWithoutText) {
  // Of 62 pages two get text, which leaves 60 items in the plan. The limit of 50 then cuts among
  // those 60 and not among the 62 pages.
  std::vector<std::string> texts = no_text(62);
  texts[9] = texts[19] = "text";
  const auto plan = pdf_scan_plan(pdf_fixture("scans62.pdf"), texts, ScanOptions{});
  ASSERT_TRUE(plan) << plan.error().display();
  ASSERT_EQ(plan->size(), 60u);
  for (std::size_t k = 0; k < 60; ++k) {
    const PdfScanItem& it = (*plan)[k];
    EXPECT_EQ(it.index, k);
    EXPECT_FALSE(it.figure);
    // Items beyond the limit stay in the plan and carry a reason, so indexes remain unbroken from
    // 0 to 59.
    EXPECT_EQ(it.skip_reason.has_value(), k >= 50) << k;
  }
  // Index 50 is the 51st page without text. Pages 10 and 20 lie before it and are not listed, so
  // it is page 51 + 2 = 53.
  EXPECT_EQ((*plan)[50], item(50, 53, false, "over the 50-page limit for reading scans"));
  EXPECT_EQ((*plan)[9].page, 11u);  // pages 10 and 20 have text
}

TEST(PdfScan, PagesThenFiguresWithTheirOwnIndexes) {
  const std::vector<std::string> texts = {"", "", "", "text", "text"};
  const auto plan = pdf_scan_plan(pdf_fixture("scan_mixed.pdf"), texts, ScanOptions{});
  ASSERT_TRUE(plan) << plan.error().display();
  // Pages and figures are numbered separately, each from 0, so an item is found by its figure flag
  // together with its index. The blank page 1 still takes index 0 although it is skipped, which
  // makes page 2 index 1.
  EXPECT_EQ(*plan, (std::vector<PdfScanItem>{item(0, 1, false, "no text and no image on this page"), item(1, 2, false),
                                             item(2, 3, false), item(0, 4, true), item(1, 5, true)}));
}

TEST(PdfScan, PicturesOfThePlan) {
  // The texts match those of the test above, so a flag and index used here name the same items as
  // in that plan: false with 1 is page 2, and true with 1 is page 5.
  const std::vector<std::uint8_t> bytes = pdf_fixture("scan_mixed.pdf");
  const std::vector<std::string> texts = {"", "", "", "text", "text"};
  const ScanOptions options;
  // The two images of page 2 have equal products: the later one is read.
  const auto tie = pdf_scan_image(bytes, texts, options, false, 1);
  // The result has two layers: the call may fail, and a call that succeeds may hold no entry. Both
  // are tested before the entry is reached through the double dereference.
  ASSERT_TRUE(tie && *tie);
  ASSERT_EQ((*tie)->kind, ScanEntry::Kind::Decoded) << (*tie)->reason;
  EXPECT_EQ((*tie)->image.width, 1400u);
  // The last byte of the picture tells which of the two equal images was taken.
  EXPECT_EQ((*tie)->image.bytes.back(), 2);
  EXPECT_EQ((*tie)->page, 2u);
  // Listed to read, refused when read.
  const auto huge = pdf_scan_image(bytes, texts, options, false, 2);
  ASSERT_TRUE(huge && *huge);
  // The plan lists page 3 without a reason, so the size is refused only at this step. The refusal
  // is an entry of kind Skipped with its page number and an empty image, not an error of the call.
  EXPECT_EQ(**huge, (ScanEntry{ScanEntry::Kind::Skipped, "the image is too large (9000 × 9000)", 3, {}}));
  const auto blank = pdf_scan_image(bytes, texts, options, false, 0);
  ASSERT_TRUE(blank && *blank);
  EXPECT_EQ((*blank)->reason, "no text and no image on this page");
  // The second figure alone.
  const auto figure = pdf_scan_image(bytes, texts, options, true, 1);
  ASSERT_TRUE(figure && *figure);
  ASSERT_EQ((*figure)->kind, ScanEntry::Kind::Decoded);
  EXPECT_EQ((*figure)->image.page, 5u);
  // The whole file is compared: the header, then 300 × 200 = 60,000 bytes of 222. The cast is
  // needed because 222 does not fit a signed char.
  EXPECT_EQ((*figure)->image.bytes, "P5\n300 200\n255\n" + std::string(300 * 200, static_cast<char>(222)));
  // Past the end of either list.
  EXPECT_FALSE(pdf_scan_image(bytes, texts, options, false, 3).value());
  // The figures have indexes 0 and 1, so 2 is the first one past the end. Calling value() looks
  // inside a successful result: a missing item is an empty optional and not an error.
  EXPECT_FALSE(pdf_scan_image(bytes, texts, options, true, 2).value());
}

TEST(PdfScan, EncryptedFilesAreRefusedEvenWithAnEmptyPassword) {
  const std::vector<std::string> texts = {"", "", "", "text", "text"};
  for (const char* file : {"scan_empty_password.pdf", "text3_user_password.pdf"}) {
    const std::vector<std::uint8_t> bytes = pdf_fixture(file);
    // The plan, a page picture and a figure picture must fail with the same error, so a caller
    // meets the refusal whichever it asks for first.
    EXPECT_EQ(pdf_scan_plan(bytes, texts, ScanOptions{}).error(), ExtractError::encrypted()) << file;
    EXPECT_EQ(pdf_scan_image(bytes, texts, ScanOptions{}, false, 1).error(), ExtractError::encrypted()) << file;
    EXPECT_EQ(pdf_scan_image(bytes, texts, ScanOptions{}, true, 0).error(), ExtractError::encrypted()) << file;
  }
}

TEST(PdfScan, Img2pdfScans) {
  // With an empty list of texts, both pages count as having none and are listed to read.
  const auto plan = pdf_scan_plan(pdf_fixture("img2pdf_scan.pdf"), {}, ScanOptions{});
  ASSERT_TRUE(plan) << plan.error().display();
  EXPECT_EQ(*plan, (std::vector<PdfScanItem>{item(0, 1, false), item(1, 2, false)}));
  const auto page = pdf_scan_image(pdf_fixture("img2pdf_scan.pdf"), {}, ScanOptions{}, false, 1);
  ASSERT_TRUE(page && *page);
  ASSERT_EQ((*page)->kind, ScanEntry::Kind::Decoded) << (*page)->reason;
  // The header is 15 characters long: 3 for the format, 8 for the width and height, and 4 for the
  // maximum value. The pixels after it are not compared.
  EXPECT_EQ((*page)->image.bytes.substr(0, 15), "P5\n120 160\n255\n");
}

class PdfJobs : public ::testing::Test {
 protected:
  // The calls in these tests take no worker as an argument, so the setting must be in place before
  // the first of them runs.
  static void SetUpTestSuite() { set_worker_settings(testing::shipped_worker()); }
};

TEST_F(PdfJobs, PlanAndPictureThroughTheWorker) {
  const ExtractLimits limits{kIndexMaxBytes, std::chrono::seconds(60)};
  // One flag a page, true where the page has text. They are turned into page texts below, so the
  // worker and the direct call plan from the same description and their results can be compared.
  const std::vector<bool> flags = {false, false, false, true, true};
  const auto plan = extract_pdf_with_limits(pdf_fixture("scan_mixed.pdf"), limits, flags, ScanOptions{});
  ASSERT_TRUE(plan) << plan.error().display();
  const std::vector<std::string> texts = page_texts_from_flags(flags);
  EXPECT_EQ(*plan, *pdf_scan_plan(pdf_fixture("scan_mixed.pdf"), texts, ScanOptions{}));

  const auto picture = read_image_with_limits(pdf_fixture("scan_mixed.pdf"), limits, ScanOptions{}, flags, true, 0);
  ASSERT_TRUE(picture && *picture) << (picture ? "none" : picture.error().display());
  EXPECT_EQ(**picture, **pdf_scan_image(pdf_fixture("scan_mixed.pdf"), texts, ScanOptions{}, true, 0));
  // An index past the end must come back from the worker as an empty optional, just as it does in
  // process.
  EXPECT_FALSE(read_image_with_limits(pdf_fixture("scan_mixed.pdf"), limits, ScanOptions{}, flags, true, 9).value());

  EXPECT_EQ(extract_pdf_with_limits(pdf_fixture("scan_empty_password.pdf"), limits, flags, ScanOptions{}).error(),
            ExtractError::encrypted());
  // The size in the error is one byte over the cap, which shows where the count stopped rather
  // than how large the image would be.
  EXPECT_EQ(read_image_with_limits(pdf_fixture("image_bomb.pdf"), limits, ScanOptions{}, flags, false, 0).error(),
            ExtractError::too_large(160'000'001, kPdfImageMaxBytes));
  // The sample is larger than 100 bytes, so the input limit refuses it. Only the kind of the error
  // is compared.
  const ExtractLimits small{100, std::chrono::seconds(10)};
  EXPECT_EQ(extract_pdf_with_limits(pdf_fixture("scan_mixed.pdf"), small, flags, ScanOptions{}).error().kind,
            ExtractError::Kind::TooLarge);
}

TEST_F(PdfJobs, TextThroughTheWorker) {
  const ExtractResult r =
      extract_bytes_with_limits(pdf_fixture("text3.pdf"), "PDF", ExtractLimits{kIndexMaxBytes, std::chrono::seconds(60)});
  ASSERT_TRUE(r) << r.error().display();
  // The text read in process is the reference, so this checks that the trip through the worker
  // changes nothing.
  EXPECT_EQ(r->text, pdf_extract_text(pdf_fixture("text3.pdf"))->text);
  EXPECT_EQ(r->marks.size(), 3u);
}

TEST_F(PdfJobs, SessionFiles) {
  const auto text = extract_session_file(pdf_fixture("text25.pdf"), "cv.pdf");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->pages_total, 25u);
  EXPECT_EQ(text->pages_used, 10u);
  EXPECT_NE(text->text.find("Page 10 line 6"), std::string::npos);
  EXPECT_EQ(text->text.find("Page 11 line 1"), std::string::npos);
  EXPECT_TRUE(text->text.starts_with("Page 1 line 1"));

  for (const char* file : {"img2pdf_scan.pdf", "image_only.pdf"}) {
    const auto scanned = extract_session_file(pdf_fixture(file), "scan.pdf");
    ASSERT_FALSE(scanned) << file;
    // A file of images gets an error of its own, apart from Unreadable, which the password case
    // below must give.
    EXPECT_EQ(scanned.error(), SessionFileError::ScannedPdf) << file;
  }
  EXPECT_EQ(extract_session_file(pdf_fixture("text3_user_password.pdf"), "cv.pdf").error(), SessionFileError::Unreadable);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::doc_extract

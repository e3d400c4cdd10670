// The kept-OCR commands' checks before any work: engine and model ids, the
// text limits of both results, hard-page reasons, cloud pages, the two
// headers of a prepared page and its raw body; the holds of a live session;
// the PDF-only cloud file; undecodable page images; the version marker and
// the reader's activity stamp; and cloud reading switched without a consent.
#include "kept_ocr_fixture.hpp"

namespace bv::retrieval::testing {
namespace {
namespace BV_UNITY_ID {

namespace lr = local_retrieval;

class OcrChecksTest : public KeptOcrTest {
 protected:
  OcrChecksTest() { fail_loads_ = true; }  // a check that passes ends at the model load
  std::string finish_error(const records::OcrFinishArg& arg) {
    return kept_ocr_finish(*app_, *state_, window_, arg) | or_error("<stored>");
  }
  std::string cloud_error(const records::CloudFinishArg& arg) {
    return kept_cloud_finish(*app_, *state_, arg) | or_error("<stored>");
  }
  static constexpr std::string_view kLoadFailed = "the embedding model is not on this computer yet";
};

TEST_F(OcrChecksTest, EngineNamesAreOneToAHundredPlainBytes) {
  const std::string marks = "abcXYZ019._+/-";
  std::string hundred;
  while (hundred.size() < 100) hundred += marks;
  hundred.resize(100);
  EXPECT_TRUE(records::is_valid_ocr_engine_name(hundred));
  for (const std::string& bad : {hundred + "a", std::string(), std::string("tess ract"), std::string("t\xC3\xA9sseract"),
                                 std::string("tess\tract"), std::string("a:b")}) {
    EXPECT_FALSE(records::is_valid_ocr_engine_name(bad)) << bad;
    EXPECT_EQ(kept_ocr_next(*app_, *state_, window_, bad) | or_error(""), "not an OCR engine id") << bad;
  }
  // A refused name neither stamps the reader's activity nor writes the marker.
  EXPECT_FALSE(reader_last_activity(window_).has_value());
  EXPECT_FALSE(fs::exists(window_.marker));
  EXPECT_EQ(finish_error({{id_, "a.png", "h"}, {"x"}, hundred + "a", {}, 0, 0}), "not an OCR engine id");
  EXPECT_EQ(cloud_error({{id_, "a.pdf", "h"}, "", {{1, "x"}}}), "not a model id");
  EXPECT_EQ(loads_.load(), 0);
}

TEST_F(OcrChecksTest, AnEngineResultHoldsAtMostThirtyTwoMebibytesOfText) {
  const std::size_t limit = 33'554'432;
  records::OcrFinishArg exact{{id_, "a.png", "h"}, {std::string(limit - 10, 'a'), std::string(10, 'b')}, "engine-a",
                              {}, 0, 0};
  EXPECT_EQ(finish_error(exact), kLoadFailed);
  EXPECT_EQ(loads_.load(), 1);
  records::OcrFinishArg over = exact;
  over.pages.push_back("c");
  EXPECT_EQ(finish_error(over), "too much text for one file");
  EXPECT_EQ(loads_.load(), 1);
}

TEST_F(OcrChecksTest, HardPageReasonsAreTheFourLowerCaseWords) {
  for (std::string_view reason : {"no_text", "table", "figure", "unclear"}) {
    EXPECT_EQ(finish_error({{id_, "a.png", "h"}, {"x"}, "engine-a", {{1, std::string(reason)}}, 0, 0}), kLoadFailed)
        << reason;
  }
  for (std::string_view reason : {"TABLE", "Figure", "", "blurry", "table "}) {
    EXPECT_EQ(finish_error({{id_, "a.png", "h"}, {"x"}, "engine-a", {{1, std::string(reason)}}, 0, 0}),
              "not a hard-page reason")
        << reason;
  }
}

TEST_F(OcrChecksTest, CloudPagesAreNumberedToTenThousandWithBoundedText) {
  const std::string model = "cloud-model-1";
  for (const records::CloudPage& ok : {records::CloudPage{1, "x"}, records::CloudPage{10'000, std::string(131'072, 'y')}})
    EXPECT_EQ(cloud_error({{id_, "a.pdf", "h"}, model, {ok}}), kLoadFailed) << ok.page;
  for (const records::CloudPage& bad : {records::CloudPage{0, "x"}, records::CloudPage{10'001, "x"},
                                        records::CloudPage{2, std::string(131'073, 'y')}})
    EXPECT_EQ(cloud_error({{id_, "a.pdf", "h"}, model, {{1, "fine"}, bad}}), "not a page Cloud AI read") << bad.page;

  // 256 full pages are the 32 MiB an engine result may hold; one byte more is refused.
  records::CloudFinishArg full{{id_, "a.pdf", "h"}, model, {}};
  for (std::uint32_t p = 1; p <= 256; ++p) full.pages.push_back({p, std::string(131'072, 'z')});
  EXPECT_EQ(cloud_error(full), kLoadFailed);
  full.pages.push_back({257, "z"});
  const int loads = loads_.load();
  EXPECT_EQ(cloud_error(full), "too much text for one file");
  EXPECT_EQ(loads_.load(), loads);
}

TEST_F(OcrChecksTest, QuarterTurnsAndStripLinesHeaders) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::uint32_t>>> turns = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},  {"4", std::nullopt}, {"-1", std::nullopt},
      {"03 ", std::nullopt},        {"+", std::nullopt}, {"++1", std::nullopt}, {"256", std::nullopt},
      {"3\x7f", std::nullopt},      {"0", 0},            {"+3", 3},           {"03", 3},
      {"0002", 2}};
  for (const auto& [value, expected] : turns) {
    dispatch::Headers headers;
    if (value) headers.add("X-Quarter-Turns", *value);
    auto parsed = quarter_turns_header(headers);
    if (expected) {
      ASSERT_TRUE(parsed.has_value()) << *value;
      EXPECT_EQ(*parsed, *expected);
    } else {
      EXPECT_EQ(parsed | or_error(""), "x-quarter-turns must be 0-3") << value.value_or("<absent>");
    }
  }
  for (const auto& [value, strip] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {"1", true}, {"true", false}, {"01", false}, {" 1", false}, {"", false}, {std::nullopt, false}}) {
    dispatch::Headers headers;
    if (value) headers.add("x-strip-lines", *value);
    EXPECT_EQ(strip_lines_header(headers), strip) << value.value_or("<absent>");
  }
}

TEST_F(OcrChecksTest, PageBodiesMustBeRawAndUndecodableImagesGiveNothing) {
  EXPECT_EQ(kept_ocr_prepared_page(window_, std::nullopt) | or_error(""), "expected the page image as raw bytes");
  EXPECT_EQ(kept_ocr_page_layout(window_, std::nullopt) | or_error(""), "expected the page image as raw bytes");
  // The activity is stamped before the checks.
  EXPECT_TRUE(reader_last_activity(window_).has_value());

  const std::vector<std::uint8_t> junk = bytes_of("these bytes are no picture at all");
  auto prepared = kept_ocr_prepared_page(window_, raw(junk, {{"x-quarter-turns", "1"}}));
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  EXPECT_TRUE(prepared->empty());
  EXPECT_EQ(kept_ocr_prepared_page(window_, raw(junk, {{"x-quarter-turns", "4"}})) | or_error(""),
            "x-quarter-turns must be 0-3");
  auto layout = kept_ocr_page_layout(window_, raw(junk, {}));
  ASSERT_TRUE(layout.has_value()) << layout.error();
  EXPECT_FALSE(*layout);

  const std::string photo = file_text(scanned_files_dir() / "photo.png");
  auto pgm = kept_ocr_prepared_page(window_, raw({photo.begin(), photo.end()}, {{"x-quarter-turns", "+1"}}));
  ASSERT_TRUE(pgm.has_value()) << pgm.error();
  ASSERT_GT(pgm->size(), 2u);
  EXPECT_EQ(std::string(pgm->begin(), pgm->begin() + 2), "P5");
}

TEST_F(OcrChecksTest, ALiveSessionHoldsTheReaderAndTheCloudRoad) {
  const auto scan = queue_scanned("scan.pdf", "scan.pdf");
  live_session_ = true;
  auto next = kept_ocr_next(*app_, *state_, window_, "engine-a");
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_FALSE(next->has_value());
  EXPECT_EQ(kept_cloud_plan(*app_, *state_, id_, "scan.pdf") | or_error(""), "held: live_session");
  EXPECT_EQ(kept_cloud_file(*app_, *state_, scan) | or_error(""), "held: live_session");
  EXPECT_EQ(kept_cloud_image(*app_, *state_, {scan, {}, {false, 0}}) | or_error(""), "held: live_session");
  // Nothing was handed out: the row still waits.
  EXPECT_EQ(scalar(db(), "SELECT state FROM ocr_files WHERE relative_path = 'scan.pdf'"), "waiting");
  live_session_ = false;
  // A pin left where no session runs holds nothing.
  ASSERT_TRUE(state_->begin_live_session().has_value());
  EXPECT_TRUE(kept_cloud_file(*app_, *state_, scan).has_value());

  low_battery_ = true;
  next = kept_ocr_next(*app_, *state_, window_, "engine-a");
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_FALSE(next->has_value());
  low_battery_ = false;
  next = kept_ocr_next(*app_, *state_, window_, "engine-a");
  ASSERT_TRUE(next.has_value()) << next.error();
  ASSERT_TRUE(next->has_value());
  EXPECT_EQ((*next)->relative_path, "scan.pdf");
}

TEST_F(OcrChecksTest, TheCloudFileIsAPdfByItsExtension) {
  const auto photo = queue_scanned("photo.png", "photo.png");
  const auto upper = queue_scanned("scan.pdf", "Scan.PDF");
  EXPECT_EQ(kept_cloud_file(*app_, *state_, photo) | or_error(""), "not a PDF");
  auto served = kept_cloud_file(*app_, *state_, upper);
  ASSERT_TRUE(served.has_value()) << served.error();
  EXPECT_EQ(std::string(served->begin(), served->end()), file_text(scanned_files_dir() / "scan.pdf"));
  write_text(kept_ / "Scan.PDF", "replaced since it was queued");
  EXPECT_EQ(kept_cloud_file(*app_, *state_, upper) | or_error(""), "changed");
}

TEST_F(OcrChecksTest, TheCloudImageIsAPngOrJpeg) {
  const auto photo = queue_scanned("photo.png", "photo.png");
  auto image = kept_cloud_image(*app_, *state_, {photo, {}, {false, 0}});
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_EQ(std::string(image->begin(), image->begin() + 4), "\x89PNG");
  // A photo has one page image only.
  EXPECT_EQ(kept_cloud_image(*app_, *state_, {photo, {}, {false, 5}}) | or_error(""), "changed");
  const auto scan = queue_scanned("scan.pdf", "scan.pdf");
  auto page = kept_cloud_image(*app_, *state_, {scan, {}, {false, 0}});
  ASSERT_TRUE(page.has_value()) << page.error();
  const std::string head(page->begin(), page->begin() + 4);
  EXPECT_TRUE(head == "\x89PNG" || head.starts_with("\xFF\xD8")) << head;
}

TEST_F(OcrChecksTest, TheMarkerHoldsTheVersionAfterATake) {
  EXPECT_TRUE(ocr_version_unchecked(window_, "1.4.2"));
  write_text(window_.marker, "1.4.1\n");
  auto next = kept_ocr_next(*app_, *state_, window_, "engine-a");
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_FALSE(next->has_value());
  EXPECT_EQ(file_text(window_.marker), "1.4.2");
  EXPECT_FALSE(ocr_version_unchecked(window_, "1.4.2"));
  write_text(window_.marker, "  1.4.2 \n");
  EXPECT_FALSE(ocr_version_unchecked(window_, "1.4.2"));
  EXPECT_EQ(ocr_version_text(1, 4, 2), "1.4.2");
  EXPECT_EQ(ocr_version_text(0, 11, 1, "rc.1", "linux"), "0.11.1-rc.1+linux");

  const Instant before = folder_clock_.now();
  folder_clock_.advance(5s);
  record_reader_activity(window_);
  EXPECT_EQ(reader_last_activity(window_), before + 5s);
  forget_reader_activity(window_);
  EXPECT_FALSE(reader_last_activity(window_).has_value());
}

TEST_F(OcrChecksTest, StampsKeepTheLaterInstantAndAPoisonedLockStoresNothing) {
  record_reader_activity(window_);
  folder_clock_.advance(7s);
  record_reader_activity(window_);
  EXPECT_EQ(reader_last_activity(window_), folder_clock_.now());
  forget_reader_activity(window_);  // as closing the window does
  folder_clock_.advance(1s);
  record_reader_activity(window_);
  EXPECT_EQ(reader_last_activity(window_), folder_clock_.now());

  poison(window_.last_activity);
  folder_clock_.advance(1s);
  // A poisoned stamp is neither an error nor a crash for the command that stamps.
  EXPECT_NO_THROW(record_reader_activity(window_));
  EXPECT_FALSE(reader_last_activity(window_).has_value());
}

TEST_F(OcrChecksTest, CloudReadingNeedsTheAccountsConsent) {
  auto changed = folder_set_cloud_reading(*state_, id_, true);
  ASSERT_TRUE(changed.has_value()) << changed.error();
  EXPECT_FALSE(*changed);
  {
    auto index = state_->local_index.lock();
    ASSERT_OK(lr::store_set_account(**index, std::string("user-1")));
    ASSERT_OK(lr::store_set_cloud_read_consent(**index, id_, std::string("consent-1")));
  }
  EXPECT_EQ(folder_set_cloud_reading(*state_, id_, true).value_or(false), true);
  EXPECT_EQ(folder_set_cloud_reading(*state_, "no-such-folder", true).value_or(true), false);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::retrieval::testing

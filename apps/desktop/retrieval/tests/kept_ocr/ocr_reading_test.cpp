// Reading scanned files end to end with the generated tiny embedder: the
// reader's road from the next file through its page image, prepared page and
// layout to the stored text that retrieval then finds; a reading finished
// during a live session; a file changed while it was read; a cloud reading;
// and a reading that keeps failing to store leaving the queue with an issue.
#include "kept_ocr_fixture.hpp"
#include "local-retrieval/store/file_issues.hpp"
#include "retrieval/passages.hpp"

namespace bv::retrieval::testing {
namespace {
namespace BV_UNITY_ID {

class OcrReadingTest : public KeptOcrTest {
 protected:
  void SetUp() override {
    use_generated_models();
    install(ModelId::Embedder);
    (void)scanned_files_dir();
  }
  records::OcrNextFile next() {
    auto taken = kept_ocr_next(*app_, *state_, window_, "engine-a");
    EXPECT_TRUE(taken.has_value()) << taken.error();
    EXPECT_TRUE(taken && taken->has_value());
    return taken && *taken ? **taken : records::OcrNextFile{};
  }
  static records::OcrFileArg file_of(const records::OcrNextFile& f) {
    return {f.source_id, f.relative_path, f.content_hash};
  }
  std::string finish(const records::OcrNextFile& f, std::string text) {
    auto stored = kept_ocr_finish(*app_, *state_, window_, {file_of(f), {std::move(text)}, "engine-a", {}, 0, 0});
    return stored ? *stored : "error: " + stored.error();
  }
  bool found(std::string_view query, std::string_view path) {
    auto hits = retrieve_passages(*state_, *app_, query, 5, false);
    EXPECT_TRUE(hits.has_value()) << hits.error();
    for (const auto& hit : hits.value_or(std::vector<records::PassageHit>{}))
      if (hit.relative_path == path) return true;
    return false;
  }
};

TEST_F(OcrReadingTest, AScannedPageGoesFromTheQueueToTheIndex) {
  queue_scanned("photo.png", "scans/page.png");
  run_in_child([&] {
    load_engine();
    const records::OcrNextFile file = next();
    EXPECT_EQ(file.relative_path, "scans/page.png");
    EXPECT_TRUE(file.image_file);
    ASSERT_EQ(file.pages.size(), 1u);
    const auto* page = std::get_if<records::OcrImagePage>(&file.pages[0]);
    ASSERT_NE(page, nullptr);

    auto image = kept_ocr_page_image(*state_, window_, {file_of(file), file.has_text, page->image});
    ASSERT_TRUE(image.has_value()) << image.error();
    EXPECT_EQ(std::string(image->begin(), image->begin() + 4), "\x89PNG");
    auto prepared = kept_ocr_prepared_page(window_, raw(*image, {{"x-quarter-turns", "0"}, {"x-strip-lines", "1"}}));
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    ASSERT_GT(prepared->size(), 2u);
    EXPECT_EQ(std::string(prepared->begin(), prepared->begin() + 2), "P5");
    EXPECT_TRUE(kept_ocr_page_layout(window_, raw(*image, {})).has_value());

    EXPECT_EQ(finish(file, "The lighthouse keeper logged northern storm warnings every evening."), "indexed");
    EXPECT_EQ(scalar(db(), "SELECT state FROM ocr_files WHERE relative_path = 'scans/page.png'"), "read");
    EXPECT_TRUE(found("lighthouse keeper storm warnings", "scans/page.png"));
    EXPECT_EQ(file_text(window_.marker), "1.4.2");
    auto empty = kept_ocr_next(*app_, *state_, window_, "engine-a");
    ASSERT_TRUE(empty.has_value());
    EXPECT_FALSE(empty->has_value());
  });
}

TEST_F(OcrReadingTest, AReadingUnderWayWhenASessionStartsIsStillStored) {
  queue_scanned("scan.pdf", "report.pdf");
  run_in_child([&] {
    load_engine();
    const records::OcrNextFile file = next();
    EXPECT_EQ(file.relative_path, "report.pdf");
    // The session starts: its pin is set and it runs.
    ASSERT_TRUE(state_->begin_live_session().has_value());
    live_session_ = true;
    EXPECT_EQ(finish(file, "Quarterly orchard harvest figures for the apple growers."), "indexed");
    auto cloud = kept_cloud_finish(*app_, *state_, {file_of(file), "cloud-model", {{1, "Orchard harvest table."}}});
    ASSERT_TRUE(cloud.has_value()) << cloud.error();
    EXPECT_EQ(*cloud, "indexed");
    live_session_ = false;
    ASSERT_TRUE(state_->end_live_session().has_value());
    EXPECT_TRUE(found("orchard harvest", "report.pdf"));
  });
}

TEST_F(OcrReadingTest, AFileChangedWhileItIsReadIsNotStored) {
  queue_scanned("photo.png", "later.png");
  run_in_child([&] {
    load_engine();
    const records::OcrNextFile file = next();
    const std::string changed = "a different picture now";
    write_text(kept_ / "later.png", changed);
    EXPECT_EQ(kept_ocr_page_image(*state_, window_, {file_of(file), {}, {false, 0}}) | or_error(""), "changed");
    // The folder's next pass queues the file again at its new content.
    {
      auto index = state_->local_index.lock();
      ASSERT_OK(local_retrieval::store_queue_ocr(**index, id_, "later.png", folder_index::sha256_hex(changed)));
    }
    EXPECT_EQ(finish(file, "Words that must not reach the index."), "stale");
    EXPECT_FALSE(found("words that must not reach the index", "later.png"));
  });
}

TEST_F(OcrReadingTest, AReadingThatKeepsFailingLeavesTheQueueWithAnIssue) {
  queue_scanned("photo.png", "stuck.png");
  run_in_child([&] {
    load_engine();
    const records::OcrNextFile file = next();
    exec(db(), "CREATE TEMP TRIGGER refuse_chunks BEFORE INSERT ON chunks BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
    for (std::uint32_t attempt = 1; attempt <= kOcrFinishAttempts; ++attempt) {
      EXPECT_NE(finish(file, "Text that cannot be written.").find("disk says no"), std::string::npos) << attempt;
      const std::string rows = scalar(db(), "SELECT COUNT(*) FROM ocr_files WHERE relative_path = 'stuck.png'");
      EXPECT_EQ(rows, attempt < kOcrFinishAttempts ? "1" : "0") << attempt;
    }
    EXPECT_EQ(scalar(db(), "SELECT kind FROM file_issues WHERE relative_path = 'stuck.png'"), "failed");
    auto empty = kept_ocr_next(*app_, *state_, window_, "engine-a");
    ASSERT_TRUE(empty.has_value());
    EXPECT_FALSE(empty->has_value());
  });
}

TEST_F(OcrReadingTest, AReadingRefusedForItsTextLeavesTheQueueWithAnIssue) {
  queue_scanned("photo.png", "huge.png");
  run_in_child([&] {
    load_engine();
    const records::OcrNextFile file = next();
    // The same file reads to the same text next time, so the refusal counts
    // as a failed finish.
    const std::string too_much(33554433, 'a');
    for (std::uint32_t attempt = 1; attempt <= kOcrFinishAttempts; ++attempt) {
      EXPECT_EQ(finish(file, too_much), "error: too much text for one file") << attempt;
      const std::string rows = scalar(db(), "SELECT COUNT(*) FROM ocr_files WHERE relative_path = 'huge.png'");
      EXPECT_EQ(rows, attempt < kOcrFinishAttempts ? "1" : "0") << attempt;
    }
    EXPECT_EQ(scalar(db(), "SELECT reason FROM file_issues WHERE relative_path = 'huge.png'"), "too much text for one file");
    auto empty = kept_ocr_next(*app_, *state_, window_, "engine-a");
    ASSERT_TRUE(empty.has_value());
    EXPECT_FALSE(empty->has_value());
  });
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::retrieval::testing

// A kept folder with a scanned PDF and a photo, indexed by the index pass and
// then read through the queue as the reader window does, with the real store,
// the extraction helper and the generated embedder.
#include "doc-extract/page_image.hpp"
#include "doc-extract/page_layout.hpp"
#include "kept_ocr/ocr_fixture.hpp"

namespace bv::local_retrieval::testing {
namespace {
namespace BV_UNITY_ID {

// Given to the store below as the engine's answer for photo.png. No recognition engine runs in
// this test, so nothing compares these words with the picture.
const std::string kPhotoText =
    "The whiteboard photo lists the launch checklist: update the pricing page, brief the support team and "
    "send the release notes to every customer before Friday.";

class OcrEndToEnd : public OcrQueueTest {};

TEST_F(OcrEndToEnd, ScannedFilesOfAKeptFolderBecomeSearchable) {
  for (const char* name : {"scan.pdf", "photo.png"}) write_file(root_ / name, read_bytes(ocr_files_dir() / name));
  // Neither file is queued by hand: the index pass has to put both on the queue itself.
  const IndexStats stats = pass_ok({"scan.pdf", "photo.png"});
  EXPECT_EQ(stats.files_queued_for_ocr, 2U);

  // Listed in the order the queue must hand the files out, because each turn of the loop takes the
  // next file and checks its path against the entry.
  const std::vector<std::pair<std::string, std::string>> recognised = {{"scan.pdf", kEnglish},
                                                                      {"photo.png", kPhotoText}};
  for (const auto& [path, text] : recognised) {
    // Taking a file does not remove it from the queue. Only the result stored at the end of this
    // turn lets the next take move on from scan.pdf to photo.png.
    auto next = take("tesseract-5");
    ASSERT_TRUE(next) << path;
    ASSERT_EQ(next->relative_path, path);
    ASSERT_EQ(next->pages.size(), 1U);
    ASSERT_EQ(next->pages[0].kind, OcrPageItem::Kind::Image);
    // The hash ties the page image and the result to the bytes that were queued; a page image
    // asked for after the file changed comes back as Changed.
    const OcrJob job{next->source_id, next->relative_path, next->content_hash};

    auto image = ocr_page_image(*store_, job, next->has_text, next->pages[0].image.index, next->pages[0].image.figure);
    ASSERT_TRUE(image.has_value()) << image.error().text();
    ASSERT_EQ(image->kind, OcrPageImage::Kind::Image) << image->reason;
    // The worker's answers are those of the page-image code run here.
    auto prepared = ocr_prepared_page(image->bytes, true, 0);
    ASSERT_TRUE(prepared) << path;
    auto expected_page = doc_extract::prepare_ocr_image(image->bytes, kOcrMaxPixels, true, 0);
    ASSERT_TRUE(expected_page.has_value()) << expected_page.error();
    EXPECT_EQ(std::string(prepared->begin(), prepared->end()), *expected_page);
    auto expected_layout = doc_extract::analyse_page_layout(image->bytes, kOcrMaxPixels);
    ASSERT_TRUE(expected_layout.has_value()) << expected_layout.error();
    EXPECT_EQ(ocr_page_layout(image->bytes), *expected_layout) << path;

    OcrEngineResult result;
    result.file = job;
    // One text for the single page asserted above.
    result.pages = {text};
    // Must match the name given to take: a reading by another engine goes back to waiting, and the
    // final take would hand the file out again.
    result.engine = "tesseract-5";
    const ModelChunkEmbedder model(*models().embedder);
    auto outcome = ocr_store_result(*store_, model, result, {});
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
    EXPECT_EQ(*outcome, OcrStoreOutcome::Indexed) << path;
    EXPECT_GT(live_chunks(path), 0) << path;
    EXPECT_EQ(q("SELECT state FROM ocr_files WHERE relative_path = '" + path + "'"), "read");
  }
  EXPECT_FALSE(take("tesseract-5"));
  EXPECT_NE(q("SELECT group_concat(text) FROM chunks WHERE relative_path = 'scan.pdf' AND version_removed IS NULL")
                .find("quarterly report"),
            std::string::npos);
  // A live chunk without a vector makes this count fall short. The join does not filter on
  // version_removed, so a vector left on a removed chunk would push it over.
  EXPECT_EQ(q("SELECT COUNT(*) FROM chunk_vectors v JOIN chunks c ON c.source_id = v.source_id AND c.id = v.chunk_id "
              "WHERE c.relative_path = 'photo.png'"),
            std::to_string(live_chunks("photo.png")));
  auto counts = ocr_queue_counts(db(), kSource);
  ASSERT_OK(counts);
  EXPECT_EQ(counts->waiting, 0);
  EXPECT_EQ(counts->hard_file_count, 0);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::local_retrieval::testing

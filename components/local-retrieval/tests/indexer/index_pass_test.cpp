// The index pass on a real store, the real extraction helper and the real
// inference engine: removal and hashes, extraction outcomes, the OCR queue,
// the language test, failures, revocation, pins and hostile files.
#include <sys/stat.h>
#include <cstdlib>
#include <unistd.h>

#include "folder-index/reach.hpp"
#include "indexer_fixture.hpp"
#include "test-support/held_file_read.hpp"
#include "test-support/poll.hpp"
#include "local-retrieval/store/cache_and_ledger.hpp"
#include "local-retrieval/store/chunks.hpp"
#include "local-retrieval/store/file_issues.hpp"

namespace bv::local_retrieval::testing {
namespace {
namespace BV_UNITY_ID {

TEST_F(IndexerTest, VanishedFileIsRemovedAndBlankFileKeepsOnlyItsHash) {
  write_file(root_ / "gone.txt", kEnglish);
  write_file(root_ / "blank.md", kEnglish + " Second copy.");
  auto first = pass_ok({"gone.txt", "blank.md"});
  EXPECT_EQ(first.files_indexed, 2u);
  ASSERT_EQ(live_chunks("gone.txt"), 1);

  fs::remove(root_ / "gone.txt");
  write_file(root_ / "blank.md", " \n\t\n ");
  auto second = pass_ok({"gone.txt", "blank.md"});
  EXPECT_EQ(second.files_removed, 2u);
  EXPECT_EQ(live_chunks("gone.txt"), 0);
  EXPECT_EQ(live_chunks("blank.md"), 0);
  EXPECT_EQ(hash_of("gone.txt"), "<no row>");
  EXPECT_EQ(hash_of("blank.md"), sha256_hex(std::string_view(" \n\t\n ")));
}

TEST_F(IndexerTest, PlainTextAtTheLimitIsReadAndOneByteMoreIsSkipped) {
  limits_.extract.max_bytes = 4096;
  std::string at = kEnglish;
  while (at.size() < 4096) at += " more words";
  at.resize(4096);
  write_file(root_ / "at.txt", at);
  write_file(root_ / "over.txt", at + "x");
  auto stats = pass_ok({"at.txt", "over.txt"});
  EXPECT_EQ(stats.files_indexed, 1u);
  ASSERT_EQ(stats.skipped.size(), 1u);
  EXPECT_EQ(stats.skipped[0], (SkippedEntry{"over.txt", "too large to extract (0 MB)", "too_large"}));
  EXPECT_EQ(issue_of("over.txt"), "skipped|too large to extract (0 MB)|too_large");
  // The skipped file is still hashed over every byte.
  EXPECT_EQ(hash_of("over.txt"), sha256_hex(at + "x"));
}

TEST_F(IndexerTest, FileOverTheProductLimitIsHashedAndSkippedWithItsSize) {
  const std::string big(52'428'801, 'a');
  write_file(root_ / "big.log", big);
  auto stats = pass_ok({"big.log"});
  ASSERT_EQ(stats.skipped.size(), 1u);
  EXPECT_EQ(stats.skipped[0].message, "too large to extract (50 MB)");
  EXPECT_EQ(hash_of("big.log"), sha256_hex(big));
}

TEST(IndexerReasons, EachExtractionErrorHasItsReasonCode) {
  using E = doc_extract::ExtractError;
  const std::vector<std::pair<E, std::string_view>> cases = {
      {E::too_large(10, 5), "too_large"}, {E::timed_out(std::chrono::seconds(10)), "timed_out"},
      {E::no_text_layer(), "no_text"},    {E::encrypted(), "encrypted"},
      {E::parse("bad"), "corrupt"},        {E::unsupported("doc"), "unsupported_type"},
      {E::memory_limit(), "too_large_to_read"}};
  for (const auto& [error, reason] : cases) EXPECT_EQ(extract_error_reason(error), reason) << error.display();
}

TEST_F(IndexerTest, ExtractionErrorsBecomeSkippedIssues) {
  write_file(root_ / "broken.pdf", "%PDF-1.4 not a document at all");
  write_file(root_ / "big.html", "<p>" + std::string(5000, 'a') + "</p>");
  limits_.extract.max_bytes = 4096;
  auto stats = pass_ok({"broken.pdf", "big.html"});
  ASSERT_EQ(stats.skipped.size(), 2u);
  EXPECT_EQ(stats.skipped[0].reason, "corrupt");
  EXPECT_EQ(stats.skipped[1].reason, "too_large");
  EXPECT_EQ(stats.skipped[1].message, doc_extract::ExtractError::too_large(5007, 4096).display());
  EXPECT_TRUE(stats.failed.empty());

  // An extraction that runs out of time did not finish, with the timeout's text,
  // and keeps no hash, so the next pass reads it again.
  limits_.extract = {doc_extract::kIndexMaxBytes, std::chrono::nanoseconds(1)};
  write_file(root_ / "slow.html", "<p>" + kEnglish + "</p>");
  auto timed = pass_ok({"slow.html"});
  ASSERT_EQ(timed.skipped.size(), 1u);
  EXPECT_EQ(timed.skipped[0].reason, "timed_out");
  EXPECT_EQ(timed.skipped[0].message, doc_extract::ExtractError::timed_out(std::chrono::nanoseconds(1)).display());
  EXPECT_EQ(issue_of("slow.html"), "skipped|extraction did not finish within 1ns|timed_out");
  EXPECT_EQ(hash_of("slow.html"), "<no row>");
}

TEST_F(IndexerTest, ImageInCapitalsIsQueuedWithoutExtractionAndLosesOldChunks) {
  ChunkInput old{"old-id", kSource, "scan.PNG", kEnglish, "", "local_folder", std::vector<float>(384, 0.1f)};
  ASSERT_OK(store_write_file_chunks(db(), kSource, "scan.PNG", {old}, std::nullopt));
  write_file(root_ / "scan.PNG", "not even an image");
  auto stats = pass_ok({"scan.PNG"});
  EXPECT_EQ(stats.files_queued_for_ocr, 1u);
  EXPECT_TRUE(stats.skipped.empty());
  EXPECT_EQ(live_chunks("scan.PNG"), 0);
  EXPECT_EQ(ocr_of("scan.PNG"), "waiting|" + sha256_hex(std::string_view("not even an image")));

  // Unchanged, it keeps its queue row and its issue row and only records the hash.
  ASSERT_OK(store_set_file_issue(db(), kSource, FileIssue{"scan.PNG", "skipped", "hard to read", "no_text"}));
  exec(raw(), "UPDATE ocr_files SET state = 'read'");
  auto again = pass_ok({"scan.PNG"});
  EXPECT_EQ(again.files_queued_for_ocr, 0u);
  EXPECT_EQ(issue_of("scan.PNG"), "skipped|hard to read|no_text");
  EXPECT_EQ(ocr_of("scan.PNG"), "read|" + sha256_hex(std::string_view("not even an image")));
}

class IndexerPdfTest : public IndexerTest {
 protected:
  void put(const std::string& name) { fs::copy_file(generated_pdfs() / name, root_ / name); }
};

TEST_F(IndexerPdfTest, ScanPlanDecidesBetweenQueueAndNoText) {
  for (const char* name : {"scan.pdf", "blank.pdf", "text_figure.pdf"}) put(name);
  auto stats = pass_ok({"scan.pdf", "blank.pdf", "text_figure.pdf"});
  EXPECT_EQ(stats.files_queued_for_ocr, 2u);
  EXPECT_EQ(stats.files_indexed, 0u);
  EXPECT_EQ(ocr_of("scan.pdf").substr(0, 8), "waiting|");
  EXPECT_EQ(ocr_of("text_figure.pdf").substr(0, 8), "waiting|");
  EXPECT_GT(live_chunks("text_figure.pdf"), 0);
  EXPECT_GT(stats.chunks_written, 0u);
  ASSERT_EQ(stats.skipped.size(), 1u);
  EXPECT_EQ(stats.skipped[0], (SkippedEntry{"blank.pdf", std::string(kNoTextLayerMessage), "no_text"}));

  // A plan whose only item is skipped (over the page limit) is no text either.
  limits_.scan.max_pages = 0;
  auto capped = pass_ok({"scan.pdf"});
  ASSERT_EQ(capped.skipped.size(), 1u);
  EXPECT_EQ(capped.skipped[0].reason, "no_text");
  EXPECT_EQ(ocr_of("scan.pdf"), "<no row>");
}

// A file with no text whose scan plan failed is filed with the plan's own
// error, not as a file without text: one that ran out of the helper's memory
// is too large to read safely, one whose plan answered past its bounds could
// not be parsed.
TEST_F(IndexerPdfTest, AFileWithNoTextWhoseScanPlanFailedIsFiledWithThePlansError) {
  struct Case {
    const char* variable;
    const char* value;
    SkippedEntry skipped;
  };
  const std::vector<Case> cases = {
      {"BV_TEST_PLAN_PAST_LIMIT", "1", {"limit.pdf", "the file is too large to read safely", "too_large_to_read"}},
      {"BV_TEST_PLAN_ENTRIES",
       "5000",
       {"bounds.pdf", "the file could not be parsed: the extractor answered more than the file holds", "corrupt"}},
  };
  doc_extract::set_worker_settings({BV_TEST_WORKER, false});
  for (const Case& c : cases) {
    if (std::string_view(c.variable) == "BV_TEST_PLAN_PAST_LIMIT" && !doc_extract::worker_address_space_limited()) {
      continue;  // sanitizer builds run the helper without its memory limits
    }
    const std::string& name = c.skipped.relative_path;
    fs::copy_file(generated_pdfs() / "scan.pdf", root_ / name);
    ::setenv(c.variable, c.value, 1);
    auto stats = pass_ok({name});
    ::unsetenv(c.variable);
    ASSERT_EQ(stats.skipped.size(), 1u) << c.variable;
    EXPECT_EQ(stats.skipped[0], c.skipped) << c.variable;
    EXPECT_EQ(ocr_of(name), "<no row>") << c.variable;
  }
}

TEST_F(IndexerTest, NonEnglishTextIsSkippedAndLosesItsChunks) {
  write_file(root_ / "notes.txt", kEnglish);
  pass_ok({"notes.txt"});
  ASSERT_EQ(live_chunks("notes.txt"), 1);
  write_file(root_ / "notes.txt", kGerman);
  auto stats = pass_ok({"notes.txt"});
  ASSERT_EQ(stats.skipped.size(), 1u);
  EXPECT_EQ(stats.skipped[0].reason, "not_english");
  EXPECT_EQ(issue_of("notes.txt"), std::string("skipped|") + std::string(kNotEnglishReason) + "|not_english");
  EXPECT_EQ(live_chunks("notes.txt"), 0);
  EXPECT_EQ(hash_of("notes.txt"), sha256_hex(kGerman));
  EXPECT_EQ(not_english_issue("notes.txt"),
            (FileIssue{"notes.txt", "skipped", std::string(kNotEnglishReason), "not_english"}));
}

TEST_F(IndexerTest, FolderRevokedOrWipedDuringTheBatchWritesNothing) {
  const ModelChunkEmbedder model(*models().embedder);
  const std::vector<std::function<void(RetrievalStore&)>> cuts = {
      [](RetrievalStore& s) { ASSERT_OK(store_revoke_folder(s, kSource)); },
      [](RetrievalStore& s) { ASSERT_OK(store_wipe_all(s, {})); },
  };
  for (const auto& cut : cuts) {
    ASSERT_OK(store_upsert_source(db(), kSource, root_.string(), "local_only"));
    ASSERT_OK(store_unrevoke_source(db(), kSource));
    write_file(root_ / "a.txt", kEnglish);
    HookedEmbedder hooked(model, [&] { cut(db()); });
    auto r = pass({"a.txt"}, &hooked);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "the folder was revoked while it was being indexed");
    EXPECT_EQ(q("SELECT COUNT(*) FROM chunks"), "0");
    EXPECT_EQ(q("SELECT COUNT(*) FROM file_hashes"), "0");
    EXPECT_EQ(q("SELECT COUNT(*) FROM embedding_cache"), "0");
  }
}

TEST_F(IndexerTest, EmbeddingFailureFailsTheFileKeepsItsChunksAndDropsItsHash) {
  write_file(root_ / "a.txt", kEnglish);
  pass_ok({"a.txt"});
  write_file(root_ / "a.txt", kEnglish + " Now edited.");
  FailingEmbedder failing;
  auto r = pass({"a.txt"}, &failing);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const std::string message = "local embedding inference failed: the session ran out of memory";
  ASSERT_EQ(r->failed.size(), 1u);
  EXPECT_EQ(r->failed[0], (FailedEntry{"a.txt", message}));
  EXPECT_EQ(issue_of("a.txt"), "failed|" + message + "|");
  EXPECT_EQ(live_chunks("a.txt"), 1);
  EXPECT_EQ(hash_of("a.txt"), "<no row>");
}

// A read of one file that never comes back (a files-on-demand fetch that is
// stuck) costs the pass one bound, not the folder's indexing: the file fails
// with its drive not answering and loses its hash for the next catch-up, as
// does the file after it on the drive it holds; past the fresh time the next
// pass reads that one and passes the stuck file over at once, without a
// second read that would hold the drive again. Once it comes back, it reads.
TEST_F(IndexerTest, AFileReadThatNeverComesBackCostsThePassOneBound) {
  folder_index::ReachTestClock reach(std::chrono::minutes(1));
  write_file(root_ / "stuck.md", kEnglish);
  write_file(root_ / "other.md", kEnglish + " Another one.");
  const bv::testing::HeldFileRead held = bv::testing::held_read_of(root_ / "stuck.md");
  const FileReadBound bound{std::chrono::milliseconds(200), {}, held.call};
  const ModelChunkEmbedder model(*models().embedder);
  const auto run = [&] {
    auto r = index_pass(*store_, model, kSource, root_, {"stuck.md", "other.md"}, {}, limits_, {}, bound);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    std::vector<std::string> failed;
    if (r)
      for (const auto& f : r->failed) failed.push_back(f.relative_path);
    return failed;
  };
  const std::string not_answering =
      "failed|could not read " + (root_ / "stuck.md").string() + ": " + std::string(kDriveNotAnsweringMessage) + "|";

  EXPECT_EQ(run(), (std::vector<std::string>{"stuck.md", "other.md"}));
  EXPECT_EQ(issue_of("stuck.md"), not_answering);
  EXPECT_EQ(hash_of("stuck.md"), "<no row>");
  EXPECT_EQ(hash_of("other.md"), "<no row>");

  reach.clock.advance(reach.fresh + std::chrono::seconds(1));
  EXPECT_EQ(run(), std::vector<std::string>{"stuck.md"});
  EXPECT_EQ(live_chunks("other.md"), 1);
  EXPECT_EQ(issue_of("other.md"), "<no row>");
  EXPECT_EQ(held.reads->load(), 1);

  ASSERT_TRUE(held.held->open(std::chrono::milliseconds(60'000)));
  EXPECT_TRUE(bv::testing::poll_until([&] { return run().empty(); },
                                      std::chrono::steady_clock::now() + std::chrono::seconds(60)));
  EXPECT_EQ(live_chunks("stuck.md"), 1);
}

TEST_F(IndexerTest, SameParagraphInTwoFilesIsEmbeddedOnceUnderTwoIds) {
  write_file(root_ / "one.md", kEnglish);
  write_file(root_ / "two.md", kEnglish);
  const auto before = embedded_chunks_total();
  auto stats = pass_ok({"one.md", "two.md"});
  EXPECT_EQ(stats.chunks_embedded, 1u);
  EXPECT_EQ(stats.chunks_reused, 1u);
  EXPECT_EQ(embedded_chunks_total() - before, 1u);
  EXPECT_EQ(q("SELECT COUNT(DISTINCT id) FROM chunks"), "2");
  EXPECT_EQ(q("SELECT COUNT(*) FROM embedding_cache"), "1");
  // A later pass finds the vector in the store's cache.
  write_file(root_ / "three.md", kEnglish);
  auto later = pass_ok({"three.md"});
  EXPECT_EQ(later.chunks_embedded, 0u);
  EXPECT_EQ(later.chunks_reused, 1u);
}

TEST_F(IndexerTest, AccessKeyIsStoredMaskedWithItsKindRecorded) {
  write_file(root_ / "deploy.md", kEnglish + "\n\nThe key is AKIAIOSFODNN7EXAMPLE for the build.\n");
  pass_ok({"deploy.md"});
  const std::string text = q("SELECT text FROM chunks WHERE relative_path = 'deploy.md'");
  EXPECT_EQ(text.find("AKIAIOSFODNN7EXAMPLE"), std::string::npos) << text;
  EXPECT_NE(q("SELECT kinds FROM masked_files WHERE relative_path = 'deploy.md'"), "<no row>");
}

TEST_F(IndexerTest, MetadataErrorOtherThanMissingKeepsTheChunks) {
  write_file(root_ / "dir" / "a.txt", kEnglish);
  pass_ok({"dir/a.txt"});
  ASSERT_EQ(live_chunks("dir/a.txt"), 1);
  // The directory becomes a link to itself: the path now loops.
  fs::remove_all(root_ / "dir");
  fs::create_symlink(root_ / "dir", root_ / "dir");
  auto stats = pass_ok({"dir/a.txt"});
  ASSERT_EQ(stats.failed.size(), 1u);
  EXPECT_EQ(stats.failed[0].message,
            "could not read " + (root_ / "dir/a.txt").string() + ": Too many levels of symbolic links");
  EXPECT_EQ(stats.files_removed, 0u);
  EXPECT_EQ(live_chunks("dir/a.txt"), 1);
  EXPECT_EQ(hash_of("dir/a.txt"), "<no row>");
}

TEST_F(IndexerTest, LinkOrFifoInPlaceOfAFileFailsWithoutFollowingOrBlocking) {
  write_file(root_ / "a.txt", kEnglish);
  write_file(root_ / "b.txt", kEnglish + " b");
  write_file(dir_.path() / "outside.txt", kEnglish + " secret outside");
  pass_ok({"a.txt", "b.txt"});
  fs::remove(root_ / "a.txt");
  fs::create_symlink(dir_.path() / "outside.txt", root_ / "a.txt");
  fs::remove(root_ / "b.txt");
  ASSERT_EQ(::mkfifo((root_ / "b.txt").c_str(), 0600), 0);
  auto stats = pass_ok({"a.txt", "b.txt"});
  ASSERT_EQ(stats.failed.size(), 2u);
  for (const auto& f : stats.failed) {
    EXPECT_EQ(f.message, "could not read " + (root_ / f.relative_path).string() + ": not a regular file");
  }
  EXPECT_EQ(q("SELECT COUNT(*) FROM chunks WHERE text LIKE '%secret outside%'"), "0");
  EXPECT_EQ(live_chunks("a.txt"), 1);
}

TEST_F(IndexerTest, PinSetDuringTheBatchBoundsItsPurge) {
  write_file(root_ / "a.txt", kEnglish);
  pass_ok({"a.txt"});
  write_file(root_ / "a.txt", kEnglish + " Edited once.");
  pass_ok({"a.txt"});
  // The first version's row is purged at once without a pin.
  EXPECT_EQ(q("SELECT COUNT(*) FROM chunks WHERE version_removed IS NOT NULL"), "0");

  std::optional<std::int64_t> pin;
  const ModelChunkEmbedder model(*models().embedder);
  HookedEmbedder hooked(model, [&] { pin = std::stoll(q("SELECT current_version FROM sources")); });
  write_file(root_ / "a.txt", kEnglish + " Edited twice.");
  auto r = pass({"a.txt"}, &hooked, [&] { return pin; });
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_TRUE(pin.has_value());
  // The pinned session still sees the chunk it started with.
  EXPECT_EQ(q("SELECT COUNT(*) FROM chunks WHERE version_removed IS NOT NULL"), "1");
  EXPECT_EQ(live_chunks("a.txt"), 1);
}

TEST_F(IndexerTest, StoreErrorInTheWritePhaseEndsThePassAndKeepsWhatWasCommitted) {
  write_file(root_ / "a.txt", kEnglish);
  write_file(root_ / "b.txt", kEnglish + " b");
  exec(raw(),
       "CREATE TRIGGER refuse_b BEFORE INSERT ON file_hashes WHEN NEW.relative_path = 'b.txt' "
       "BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  auto r = pass({"a.txt", "b.txt"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IndexError::Kind::Store);
  EXPECT_NE(r.error().text().find("disk is full"), std::string::npos) << r.error().text();
  EXPECT_EQ(hash_of("a.txt"), sha256_hex(kEnglish));
  EXPECT_EQ(hash_of("b.txt"), "<no row>");
}

TEST_F(IndexerTest, PoisonedLockEndsThePass) {
  try {
    auto guard = store_->lock();
    throw std::runtime_error("a panic");
  } catch (const std::runtime_error&) {
  }
  write_file(root_ / "a.txt", kEnglish);
  const ModelChunkEmbedder model(*models().embedder);
  auto r = index_pass(*store_, model, kSource, root_, {"a.txt"}, {}, limits_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "local index lock poisoned by a prior panic");
  store_.reset();
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::local_retrieval::testing

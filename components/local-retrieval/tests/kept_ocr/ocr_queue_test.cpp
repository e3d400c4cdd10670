// The text-recognition queue: order and engine relabels, files that changed or
// left, files out of reach, photo and PDF preparation, page images, the cloud
// plan and the counts.
#include <atomic>
#include <cerrno>
#include <memory>

#include "kept_ocr/ocr_fixture.hpp"
#include "folder-index/reach.hpp"
#include "local-retrieval/indexer/index_runs.hpp"
#include "local-retrieval/store/file_issues.hpp"
#include "local-retrieval/store/sources.hpp"
#include "test-support/held_call.hpp"
#include "test-support/held_file_read.hpp"
#include "test-support/poll.hpp"

namespace bv::local_retrieval::testing {
namespace {
namespace BV_UNITY_ID {

using Kind = OcrPageItem::Kind;

TEST(OcrEngineLabel, JoinsTheEngineWithThePipelineVersions) {
  EXPECT_EQ(ocr_engine_label("tesseract-5"), "tesseract-5+chunker-11+extract-6+ocr-1");
}

class OcrQueue : public OcrQueueTest {};

TEST_F(OcrQueue, OffersFilesInQueueOrderAndRequeuesReadingsOfAnotherEngine) {
  const OcrJob big = queue("big.png", png_header(640, 480, 4096));
  const OcrJob small = queue("small.png", png_header(64, 48));
  auto first = take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->relative_path, "big.png");
  EXPECT_TRUE(first->image_file);
  EXPECT_TRUE(first->has_text.empty());
  ASSERT_EQ(first->pages.size(), 1U);
  EXPECT_EQ(first->pages[0].kind, Kind::Image);
  EXPECT_EQ(first->pages[0].image, (ImageRef{false, 0}));
  // Handing out changes nothing: the same file comes again.
  EXPECT_EQ(next_path(), "big.png");

  for (const auto& job : {big, small}) {
    OcrReadResult read;
    read.engine = ocr_engine_label("engine-a");
    ASSERT_OK(store_finish_ocr(db(), job, read));
  }
  EXPECT_FALSE(take("engine-a"));
  EXPECT_EQ(row_of("small.png"), "read|0|engine-a+chunker-11+extract-6+ocr-1");
  EXPECT_EQ(next_path("engine-b"), "big.png");
  EXPECT_EQ(q("SELECT group_concat(state) FROM ocr_files"), "waiting,waiting");
}

TEST_F(OcrQueue, FilesThatChangedOrLeftAreNeverReadAsTheQueuedFile) {
  const fs::path outside = dir_.path() / "outside.png";
  const std::string linked = png_header(30, 30);
  write_file(outside, linked);
  const std::string over(kKeptFileMaxBytes + 1, '\0');

  queue("changed.png", png_header(10, 10));
  write_file(root_ / "changed.png", png_header(11, 10));
  queue("deleted.png", png_header(12, 10));
  fs::remove(root_ / "deleted.png");
  // Same bytes as queued, but behind a link out of the folder.
  queue("linked.png", linked);
  fs::remove(root_ / "linked.png");
  fs::create_symlink(outside, root_ / "linked.png");
  // Queued at the hash of its own bytes, which are over the limit.
  queue("over.png", over);
  queue("kept.png", png_header(13, 10));

  EXPECT_EQ(next_path(), "kept.png");
  // A file not where it was may be on a drive that just went: the folder's
  // own run says whether it is gone.
  EXPECT_EQ(q("SELECT group_concat(relative_path) FROM ocr_files"), "deleted.png,kept.png");
}

// A kept folder with a drive mounted at usb/ at its last index, and a hook
// that says whether that drive is there.
class OcrDriveQueue : public OcrQueue {
 protected:
  void SetUp() override {
    OcrQueue::SetUp();
    fs::create_directories(root_ / "usb");
    const auto facts = read_root_facts(root_);
    ASSERT_TRUE(facts.has_value());
    ASSERT_OK(store_set_recorded_root(db(), kSource, RecordedRoot{facts->device, false, {"usb"}}));
    env_.mount_state = [drive = drive_](const fs::path& dir) {
      if (dir.filename() != "usb") return indexer_mount_state(dir);
      if (drive->held) drive->held->pass();
      return drive->away ? MountState::Away : MountState::Mounted;
    };
  }
  void TearDown() override {
    if (drive_->held) {
      EXPECT_TRUE(drive_->held->open(std::chrono::milliseconds(60'000)));
    }
    OcrQueue::TearDown();
  }
  std::string next_path_now() {
    auto next = ocr_take_next_file(*store_, "engine-a", env_);
    EXPECT_TRUE(next.has_value()) << next.error().text();
    return next && *next ? (*next)->relative_path : "<none>";
  }

  struct Drive {
    std::atomic<bool> away = false;
    std::shared_ptr<bv::testing::HeldCall> held;
  };
  std::shared_ptr<Drive> drive_ = std::make_shared<Drive>();
  IndexRunEnv env_;
};

TEST_F(OcrDriveQueue, AScanOnADriveThatIsAwayKeepsItsPlaceAndIsReadOnceTheDriveIsBack) {
  queue("usb/scan.png", png_header(20, 10));
  queue("top.png", png_header(30, 10));
  // Unplugged: its files are not there.
  fs::rename(root_ / "usb", dir_.path() / "usb-away");
  fs::create_directories(root_ / "usb");
  drive_->away = true;
  EXPECT_EQ(next_path_now(), "top.png");
  EXPECT_EQ(row_of("usb/scan.png"), "waiting|0|");
  // Once top.png is read the reader has nothing to do until the drive is back.
  OcrReadResult read;
  read.engine = ocr_engine_label("engine-a");
  ASSERT_OK(store_finish_ocr(db(), OcrJob{kSource, "top.png", sha256_hex(png_header(30, 10))}, read));
  EXPECT_EQ(next_path_now(), "<none>");
  EXPECT_EQ(ocr_waiting_in_reach(*store_, env_), false);

  fs::remove(root_ / "usb");
  fs::rename(dir_.path() / "usb-away", root_ / "usb");
  drive_->away = false;
  EXPECT_EQ(ocr_waiting_in_reach(*store_, env_), true);
  EXPECT_EQ(next_path_now(), "usb/scan.png");
}

TEST_F(OcrDriveQueue, AScanGoneFromAFolderInReachLeavesTheReaderIdleUntilTheQueueChanges) {
  queue("gone.png", png_header(20, 10));
  fs::remove(root_ / "gone.png");
  EXPECT_EQ(next_path_now(), "<none>");
  // Asked again at once, the reader would read the missing file again, in a loop.
  EXPECT_EQ(ocr_waiting_in_reach(*store_, env_), false);
  EXPECT_EQ(row_of("gone.png"), "waiting|0|");
  queue("new.png", png_header(30, 10));
  EXPECT_EQ(ocr_waiting_in_reach(*store_, env_), true);
  EXPECT_EQ(next_path_now(), "new.png");
}

TEST_F(OcrDriveQueue, AScanOnAHungDriveLetsTheReaderReadAnotherFoldersScan) {
  const fs::path other = dir_.path() / "other";
  fs::create_directories(other);
  ASSERT_OK(store_upsert_source(db(), "src2", other.string(), "local_only"));
  ASSERT_OK(store_set_root_path(db(), "src2", other.string()));
  queue("usb/scan.png", png_header(20, 10));
  write_file(other / "other.png", png_header(40, 10));
  ASSERT_OK(store_queue_ocr(db(), "src2", "other.png", sha256_hex(png_header(40, 10))));
  drive_->held = std::make_shared<bv::testing::HeldCall>();
  env_.root_check_timeout = std::chrono::seconds(1);
  EXPECT_EQ(next_path_now(), "other.png");
  EXPECT_EQ(row_of("usb/scan.png"), "waiting|0|");
}

// A scan whose read stalls on its drive (its looks answer, its data does
// not come) is passed over, and the reader has nothing to read while the
// read hangs; once the drive answers (the read comes back), the scan is
// read, though nothing in the queue changed.
TEST_F(OcrDriveQueue, AScanWhoseReadStalledIsReadAgainOnceItsDriveAnswers) {
  queue("usb/scan.png", png_header(20, 10));
  auto stalled = std::make_shared<bv::testing::HeldCall>();
  auto stall = std::make_shared<std::atomic<bool>>(true);
  env_.root_check_timeout = std::chrono::seconds(1);
  env_.kept_file_read = [stalled, stall](int fd, void* into, std::size_t size) {
    if (stall->exchange(false)) stalled->pass();
    return ::read(fd, into, size);
  };
  EXPECT_EQ(next_path_now(), "<none>");
  EXPECT_EQ(row_of("usb/scan.png"), "waiting|0|");
  EXPECT_EQ(ocr_waiting_in_reach(*store_, env_), false);
  ASSERT_TRUE(stalled->open(std::chrono::milliseconds(60'000)));
  EXPECT_TRUE(bv::testing::poll_until([&] { return ocr_waiting_in_reach(*store_, env_) == true; },
                                      std::chrono::steady_clock::now() + std::chrono::seconds(60)));
  EXPECT_EQ(next_path_now(), "usb/scan.png");
}

// A scan whose read never comes back, on the folder's own drive or on a
// drive below it, holds that drive for the fresh time: within two fresh
// times the reader reads the scan queued after it on the same drive and
// searches have the drive's files back. The stuck scan is passed over
// behind it, then read once more, since its drive has answered since; that
// read, hung again, holds nothing but the scan. Once its reads come back,
// it is read.
TEST_F(OcrDriveQueue, AScanWhoseReadIsHeldForGoodIsPassedOverBehindItsDrivesOtherScans) {
  folder_index::ReachTestClock reach(std::chrono::minutes(1));
  env_.root_check_timeout = std::chrono::milliseconds(200);
  struct Case {
    const char* name;
    std::string stuck;
    std::string later;
  };
  for (const Case& c : {Case{"the folder's own drive", "scan.png", "later.png"},
                        Case{"a drive below", "usb/scan.png", "usb/later.png"}}) {
    SCOPED_TRACE(c.name);
    const OcrJob stuck = queue(c.stuck, png_header(20, 10));
    const OcrJob later = queue(c.later, png_header(30, 10));
    const bv::testing::HeldFileRead held = bv::testing::held_read_of(root_ / c.stuck);
    env_.kept_file_read = held.call;
    const auto hidden = [&] {
      auto away = unreachable_now(db());
      EXPECT_TRUE(away.has_value());
      return away && away->hides(kSource, c.later);
    };
    EXPECT_EQ(next_path_now(), "<none>");
    EXPECT_TRUE(hidden());

    reach.clock.advance(reach.fresh + std::chrono::seconds(1));
    EXPECT_FALSE(hidden());
    EXPECT_EQ(ocr_waiting_in_reach(*store_, env_), true);
    EXPECT_EQ(next_path_now(), c.later);
    EXPECT_EQ(held.reads->load(), 1) << "read again ahead of the drive's other scan";
    OcrReadResult read;
    read.engine = ocr_engine_label("engine-a");
    ASSERT_OK(store_finish_ocr(db(), later, read));
    EXPECT_EQ(next_path_now(), "<none>");
    EXPECT_EQ(ocr_waiting_in_reach(*store_, env_), false);
    EXPECT_EQ(held.reads->load(), 2);
    EXPECT_FALSE(hidden());
    EXPECT_EQ(next_path_now(), "<none>");
    EXPECT_EQ(held.reads->load(), 2);

    ASSERT_TRUE(held.held->open(std::chrono::milliseconds(60'000)));
    EXPECT_TRUE(bv::testing::poll_until([&] { return ocr_waiting_in_reach(*store_, env_) == true; },
                                        std::chrono::steady_clock::now() + std::chrono::seconds(60)));
    EXPECT_EQ(next_path_now(), c.stuck);
    ASSERT_OK(store_finish_ocr(db(), stuck, read));
  }
}

// A scan whose read fails once with an I/O error (a network drive's
// hiccup) leaves the queue with its failure line, as a file the index pass
// cannot read does, and like that file's its hash is forgotten: the next
// catch-up reads it again and queues it again, its line goes once it
// reads, and the reader is handed it.
TEST_F(OcrDriveQueue, AScanWhoseReadFailedOnceIsReadAgainAtTheNextCatchUp) {
  write_file(root_ / "scan.png", png_header(20, 10));
  const std::string hash = sha256_hex(png_header(20, 10));
  pass_ok({"scan.png"});
  ASSERT_EQ(ocr_of("scan.png"), "waiting|" + hash);
  auto fails = std::make_shared<std::atomic<bool>>(true);
  env_.kept_file_read = [fails](int fd, void* into, std::size_t size) -> ssize_t {
    if (fails->exchange(false)) {
      errno = EIO;
      return -1;
    }
    return ::read(fd, into, size);
  };
  EXPECT_EQ(next_path_now(), "<none>");
  EXPECT_EQ(issue_of("scan.png"), "failed|Input/output error|");
  EXPECT_EQ(hash_of("scan.png"), "<no row>");
  EXPECT_EQ(ocr_of("scan.png"), "<no row>");

  pass_ok({"scan.png"});
  EXPECT_EQ(hash_of("scan.png"), hash);
  EXPECT_EQ(ocr_of("scan.png"), "waiting|" + hash);
  EXPECT_EQ(issue_of("scan.png"), "<no row>");
  EXPECT_EQ(next_path_now(), "scan.png");
}

// A drive that goes while a scan on it is read (the read fails with an I/O
// error, and the drive is away once looked at again) takes the scan with
// it: the scan keeps its place, with no issue, the scans after it are read,
// and it is read once the drive is back.
TEST_F(OcrDriveQueue, AScanWhoseDriveGoesDuringItsReadKeepsItsPlace) {
  queue("usb/scan.png", png_header(20, 10));
  queue("top.png", png_header(30, 10));
  auto first = std::make_shared<std::atomic<bool>>(true);
  env_.kept_file_read = [drive = drive_, first](int fd, void* into, std::size_t size) -> ssize_t {
    if (first->exchange(false)) {
      drive->away = true;
      errno = EIO;
      return -1;
    }
    return ::read(fd, into, size);
  };
  EXPECT_EQ(next_path_now(), "top.png");
  EXPECT_EQ(row_of("usb/scan.png"), "waiting|0|");
  EXPECT_EQ(q("SELECT count(*) FROM file_issues WHERE relative_path = 'usb/scan.png'"), "0");
  drive_->away = false;
  OcrReadResult read;
  read.engine = ocr_engine_label("engine-a");
  ASSERT_OK(store_finish_ocr(db(), OcrJob{kSource, "top.png", sha256_hex(png_header(30, 10))}, read));
  EXPECT_EQ(next_path_now(), "usb/scan.png");
}

// The stalled read comes back while the take still goes through the rest of
// the queue (here while it looks at a second drive, which is away): the scan
// is read again all the same, though its drive answered before the take
// ended.
TEST_F(OcrDriveQueue, AScanWhoseDriveAnswersWhileTheTakeGoesOnIsReadAgain) {
  using namespace std::chrono_literals;
  fs::create_directories(root_ / "card");
  const auto facts = read_root_facts(root_);
  ASSERT_TRUE(facts.has_value());
  ASSERT_OK(store_set_recorded_root(db(), kSource, RecordedRoot{facts->device, false, {"card", "usb"}}));
  queue("usb/scan.png", png_header(20, 10));
  queue("card/scan.png", png_header(30, 10));
  auto stalled = std::make_shared<bv::testing::HeldCall>();
  auto stall = std::make_shared<std::atomic<bool>>(true);
  env_.root_check_timeout = 1s;
  env_.kept_file_read = [stalled, stall](int fd, void* into, std::size_t size) {
    if (stall->exchange(false)) stalled->pass();
    return ::read(fd, into, size);
  };
  // The card's first look lets the stalled read come back, and answers once
  // its drive answers again.
  auto released = std::make_shared<std::atomic<bool>>(false);
  env_.mount_state = [stalled, released, usb = root_ / "usb"](const fs::path& dir) {
    if (dir.filename() == "card") {
      if (!released->exchange(true)) {
        EXPECT_TRUE(stalled->open(60'000ms));
        EXPECT_TRUE(bv::testing::poll_until([&] { return !folder_index::reach_of(usb).not_answering(); },
                                            std::chrono::steady_clock::now() + 60s));
      }
      return MountState::Away;
    }
    return dir.filename() == "usb" ? MountState::Mounted : indexer_mount_state(dir);
  };
  EXPECT_EQ(next_path_now(), "<none>");
  ASSERT_TRUE(bv::testing::poll_until([&] { return !folder_index::reach_of(root_ / "usb").not_answering(); },
                                      std::chrono::steady_clock::now() + 60s));
  const auto waiting = ocr_waiting_in_reach(*store_, env_);
  ASSERT_TRUE(waiting.has_value()) << waiting.error().text();
  EXPECT_TRUE(*waiting);
  EXPECT_EQ(next_path_now(), "usb/scan.png");
}

TEST_F(OcrQueue, PhotosThatCannotBeReadLeaveTheQueueWithAnIssue) {
  struct Case {
    std::string bytes;
    std::string issue;
  };
  const std::vector<Case> cases = {
      {std::string("P5\n0 10\n255\n"), "skipped|this image couldn't be read|corrupt"},
      {"P5\n10 0\n255\n", "skipped|this image couldn't be read|corrupt"},
      {"GIF89a not a photo", "skipped|this image couldn't be read: unsupported image format Gif|corrupt"},
      {png_header(8000, 5001), "skipped|this image is too large to read (8000 × 5001)|too_large"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string path = "photo" + std::to_string(i) + ".png";
    queue(path, cases[i].bytes);
    EXPECT_FALSE(take()) << path;
    EXPECT_EQ(issue_of(path), cases[i].issue) << path;
    EXPECT_EQ(row_of(path), "read|1|engine-a+chunker-11+extract-6+ocr-1") << path;
  }
  // Exactly 40,000,000 pixels passes.
  queue("limit.png", png_header(8000, 5000));
  EXPECT_EQ(next_path(), "limit.png");
  EXPECT_EQ(issue_of("limit.png"), "<no row>");
}

TEST_F(OcrQueue, APasswordProtectedPdfIsReadWithOneSkippedPage) {
  queue_fixture("locked.pdf");
  EXPECT_FALSE(take());
  EXPECT_EQ(row_of("locked.pdf"), "read|1|engine-a+chunker-11+extract-6+ocr-1");
  EXPECT_EQ(issue_of("locked.pdf"), "skipped|the file is password-protected|encrypted");
}

// A queued scan whose plan failed leaves the queue with the plan's own
// error as its issue, not as a file without text.
TEST_F(OcrQueue, AScanWhosePlanFailedLeavesTheQueueWithThePlansError) {
  struct Case {
    const char* variable;
    const char* value;
    const char* path;
    std::string issue;
  };
  const std::vector<Case> cases = {
      {"BV_TEST_PLAN_PAST_LIMIT", "1", "limit.pdf", "skipped|the file is too large to read safely|too_large_to_read"},
      {"BV_TEST_PLAN_ENTRIES", "5000", "bounds.pdf",
       "skipped|the file could not be parsed: the extractor answered more than the file holds|corrupt"},
  };
  doc_extract::set_worker_settings({BV_TEST_WORKER, false});
  for (const Case& c : cases) {
    if (std::string_view(c.variable) == "BV_TEST_PLAN_PAST_LIMIT" && !doc_extract::worker_address_space_limited()) {
      continue;  // sanitizer builds run the helper without its memory limits
    }
    queue_fixture("scan.pdf", c.path);
    ::setenv(c.variable, c.value, 1);
    const auto next = take();
    ::unsetenv(c.variable);
    EXPECT_FALSE(next) << c.path;
    EXPECT_EQ(issue_of(c.path), c.issue);
    EXPECT_EQ(row_of(c.path), "read|1|engine-a+chunker-11+extract-6+ocr-1") << c.path;
  }
}

TEST_F(OcrQueue, APdfGivesItsTextPagesAroundItsScannedPage) {
  const OcrJob job = queue_fixture("mixed.pdf");
  auto next = take();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->content_hash, job.content_hash);
  EXPECT_FALSE(next->image_file);
  EXPECT_EQ(next->has_text, (std::vector<bool>{true, false, true}));
  ASSERT_EQ(next->pages.size(), 3U);
  EXPECT_EQ(next->pages[0].kind, Kind::Text);
  EXPECT_NE(next->pages[0].text.find("quarterly report"), std::string::npos);
  EXPECT_TRUE(next->pages[0].figures.empty());
  EXPECT_EQ(next->pages[1].kind, Kind::Image);
  EXPECT_EQ(next->pages[1].page, 2U);
  EXPECT_EQ(next->pages[1].image, (ImageRef{false, 0}));
  EXPECT_EQ(next->pages[2].kind, Kind::Text);
  EXPECT_EQ(next->pages[2].page, 3U);

  // A whole scan: no text pages, one image page.
  auto scan = ocr_prepare_file(OcrJob{kSource, "scan.pdf", "h"}, as_bytes(read_bytes(ocr_files_dir() / "scan.pdf")));
  ASSERT_TRUE(scan.has_value()) << scan.error().message;
  EXPECT_TRUE(scan->has_text.empty());
  ASSERT_EQ(scan->pages.size(), 1U);
  EXPECT_EQ(scan->pages[0].kind, Kind::Image);
  // Nothing to read at all.
  auto none = ocr_prepare_file(OcrJob{kSource, "junk.pdf", "h"}, as_bytes("%PDF-1.4 truncated"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().category, "corrupt");
}

TEST_F(OcrQueue, PageImagesOfPhotosAndPdfs) {
  const std::string photo = read_bytes(ocr_files_dir() / "photo.png");
  const OcrJob photo_job = queue("photo.png", photo);
  const OcrJob pdf_job = queue_fixture("mixed.pdf");
  const std::vector<bool> flags{true, false, true};
  using K = OcrPageImage::Kind;

  auto whole = ocr_page_image(*store_, photo_job, {}, 0, false);
  ASSERT_TRUE(whole.has_value()) << whole.error().text();
  EXPECT_EQ(whole->kind, K::Image);
  EXPECT_EQ(whole->bytes, as_bytes(photo));
  for (auto [index, figure] : {std::pair<std::uint64_t, bool>{1, false}, {0, true}}) {
    auto other = ocr_page_image(*store_, photo_job, {}, index, figure);
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->kind, K::Changed) << index << figure;
  }

  auto page = ocr_page_image(*store_, pdf_job, flags, 0, false);
  ASSERT_TRUE(page.has_value()) << page.error().text();
  ASSERT_EQ(page->kind, K::Image);
  EXPECT_EQ(std::string(page->bytes.begin(), page->bytes.begin() + 2), "P5");
  // Past the end of the scan pages, and a figure the file does not have.
  for (auto [index, figure] : {std::pair<std::uint64_t, bool>{1, false}, {UINT64_MAX, false}, {0, true}}) {
    auto past = ocr_page_image(*store_, pdf_job, flags, index, figure);
    ASSERT_TRUE(past.has_value());
    EXPECT_EQ(past->kind, K::Changed) << index << figure;
  }
  // A file that changed since it was handed out.
  write_file(root_ / "mixed.pdf", read_bytes(ocr_files_dir() / "scan.pdf"));
  auto changed = ocr_page_image(*store_, pdf_job, flags, 0, false);
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->kind, K::Changed);
}

// A scan the system fails to read (an I/O error: this process's memory, a
// regular file whose first read fails even for root) is skipped with its
// reason among its folder's unreadable files, as the index pass records a
// file it cannot read, and the scans queued after it, in another folder
// too, are read. Its page image fails that call alone.
TEST_F(OcrQueue, AnUnreadableScanIsSkippedWithItsReasonAndTheScansAfterItAreRead) {
  ASSERT_OK(store_set_root_path(db(), kSource, "/proc/self"));
  const OcrJob job = queue_at("mem", "h");
  const fs::path other = dir_.path() / "other";
  fs::create_directories(other);
  ASSERT_OK(store_upsert_source(db(), "src2", other.string(), "local_only"));
  ASSERT_OK(store_set_root_path(db(), "src2", other.string()));
  write_file(other / "other.png", png_header(40, 10));
  ASSERT_OK(store_queue_ocr(db(), "src2", "other.png", sha256_hex(png_header(40, 10))));
  auto image = ocr_page_image(*store_, job, {}, 0, false);
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error().text(), "could not read mem: Input/output error");
  EXPECT_EQ(next_path(), "other.png");
  // Off the queue until the next catch-up reads it again.
  EXPECT_EQ(row_of("mem"), "<no row>");
  EXPECT_EQ(q("SELECT kind || '|' || reason FROM file_issues WHERE relative_path = 'mem'"),
            "failed|Input/output error");
}

TEST(SniffImageMime, PassesPhotosAndTurnsPageImagesIntoPng) {
  doc_extract::set_worker_settings({BV_EXTRACT_WORKER, false});
  auto jpeg = sniff_image_mime({0xFF, 0xD8, 0xFF});
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->mime, "image/jpeg");
  EXPECT_EQ(jpeg->bytes, (std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF}));
  const std::string png = png_header(1, 1);
  auto same = sniff_image_mime(as_bytes(png));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->mime, "image/png");
  EXPECT_EQ(same->bytes, as_bytes(png));

  // PGM becomes 8-bit gray PNG (colour type 0), PPM 8-bit RGB (type 2).
  const std::vector<std::pair<std::string, std::uint8_t>> netpbm = {
      {std::string("P5\n2 2\n255\n") + std::string("\x00\x40\x80\xff", 4), 0},
      {std::string("P6\n1 2\n255\n") + std::string("\x10\x20\x30\x40\x50\x60", 6), 2},
  };
  for (const auto& [bytes, colour] : netpbm) {
    auto out = sniff_image_mime(as_bytes(bytes));
    ASSERT_TRUE(out) << bytes.substr(0, 2);
    EXPECT_EQ(out->mime, "image/png");
    ASSERT_GT(out->bytes.size(), 26U);
    EXPECT_EQ(std::string(out->bytes.begin(), out->bytes.begin() + 4), "\x89PNG");
    EXPECT_EQ(out->bytes[24], 8);  // bit depth
    EXPECT_EQ(out->bytes[25], colour);
  }
  EXPECT_FALSE(sniff_image_mime(as_bytes("GIF89a\x01\x00\x01\x00")));
  EXPECT_FALSE(sniff_image_mime({}));
}

TEST_F(OcrQueue, PreparedPageAndLayoutGiveNothingForHostileBytes) {
  const std::string pgm = std::string("P5\n4 2\n255\n") + std::string(8, '\x80');
  auto page = ocr_prepared_page(as_bytes(pgm), true, 1);
  ASSERT_TRUE(page);
  EXPECT_EQ(std::string(page->begin(), page->end()), std::string("P5\n2 4\n255\n") + std::string(8, '\x80'));
  EXPECT_FALSE(ocr_page_layout(as_bytes(pgm)));

  const std::vector<std::string> hostile = {
      "",
      "\x89PNG\r\n\x1a\n",
      png_header(100000, 100000, 64),
      png_header(64, 64, 64),
      "\xFF\xD8\xFF\xE0 broken jpeg",
      "P5\n99999 99999\n255\n",
      "P5\n4 4\n255\n\x01",
      std::string(4096, '\xA5'),
  };
  for (const auto& bytes : hostile) {
    EXPECT_FALSE(ocr_prepared_page(as_bytes(bytes), false, 0)) << bytes.size();
    EXPECT_FALSE(ocr_page_layout(as_bytes(bytes))) << bytes.size();
  }
  // Past the byte limit nothing is decoded.
  std::vector<std::uint8_t> huge(kOcrExtractLimits.max_bytes + 1, 0x80);
  std::copy(pgm.begin(), pgm.end(), huge.begin());
  EXPECT_FALSE(ocr_prepared_page(huge, false, 0));
  EXPECT_FALSE(ocr_page_layout(std::move(huge)));
}

TEST_F(OcrQueue, TheCloudPlanStartsFromTheStoredReading) {
  const OcrJob job = queue_fixture("mixed.pdf");
  auto plan = [&] {
    auto p = ocr_plan_cloud_reading(*store_, job);
    EXPECT_TRUE(p.has_value()) << p.error().text();
    return p ? *p : std::nullopt;
  };
  // Not read yet, then read without hard pages.
  EXPECT_FALSE(plan());
  OcrReadResult read;
  read.engine = ocr_engine_label("engine-a");
  read.page_texts = {"one", "two", "three"};
  ASSERT_OK(store_finish_ocr(db(), job, read));
  EXPECT_FALSE(plan());

  read.hard_pages = {{2, "figure"}};
  ASSERT_OK(store_finish_ocr(db(), job, read));
  auto got = plan();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->pdf);
  EXPECT_EQ(got->bytes, fs::file_size(root_ / "mixed.pdf"));
  EXPECT_EQ(got->page_texts, read.page_texts);
  EXPECT_EQ(got->hard_pages, read.hard_pages);
  EXPECT_EQ(got->plan.pages.size(), 3U);
  EXPECT_EQ(row_of("mixed.pdf"), "read|0|engine-a+chunker-11+extract-6+ocr-1");

  // Hard pages without page texts: the engine reads the file again.
  read.page_texts.clear();
  ASSERT_OK(store_finish_ocr(db(), job, read));
  EXPECT_FALSE(plan());
  EXPECT_EQ(row_of("mixed.pdf"), "waiting|0|engine-a+chunker-11+extract-6+ocr-1");
}

TEST_F(OcrQueue, CountsWaitingFilesAndFilesWithHardPages) {
  std::vector<OcrJob> jobs;
  for (int i = 0; i < 23; ++i) jobs.push_back(queue_at("f" + std::to_string(100 + i) + ".png", "h"));
  OcrReadResult read;
  read.engine = "e";
  read.hard_pages = {{1, "table"}};
  for (int i = 0; i < 22; ++i) ASSERT_OK(store_finish_ocr(db(), jobs[i], read));
  auto counts = ocr_queue_counts(db(), kSource);
  ASSERT_OK(counts);
  EXPECT_EQ(counts->waiting, 1);
  EXPECT_EQ(counts->hard_file_count, 22);
  ASSERT_EQ(counts->hard_files.size(), kOcrHardFilesShown);
  EXPECT_EQ(counts->hard_files.front(), (HardFileRow{"f100.png", {{1, "table"}}}));
  EXPECT_EQ(ocr_queue_counts(db(), "other")->waiting, 0);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::local_retrieval::testing

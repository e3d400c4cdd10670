// Kept files: the store's check that the folder is kept and the file indexed,
// the path resolution with its containment and size checks, and reading
// through a descriptor that must be the file the check resolved.
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/mountinfo.hpp"
#include "folder-index/reach.hpp"
#include "local-retrieval/kept_file/kept_file.hpp"
#include "local-retrieval/store/chunks.hpp"
#include "local-retrieval/store/sources.hpp"
#include "store_fixture.hpp"
#include "test-support/group_process.hpp"
#include "test-support/held_call.hpp"

namespace bv::local_retrieval::testing {
namespace {
namespace BV_UNITY_ID {

namespace fs = std::filesystem;
using Kind = KeptFileError::Kind;

void write(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

void resize(const fs::path& p, std::uint64_t size) { fs::resize_file(p, size); }

// Whether a file system is mounted at `dir` (the mount point field of
// /proc/self/mountinfo).
bool mounted_at(const fs::path& dir) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (fields >> id >> parent >> device >> root >> point && unescape_mountinfo_field(point) == dir.string()) return true;
  }
  return false;
}

// Runs a program found on PATH (no shell) and gives its exit status, -1
// when it could not be run or did not exit.
int run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class KeptFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "folder";
    fs::create_directories(root_);
    write(root_ / "notes" / "a.txt", "alpha");
    write(dir_.path() / "outside.txt", "outside");
    write(dir_.path() / "folder2" / "b.txt", "sibling");
  }

  Kind error_of(std::string_view relative, const fs::path& root = {}) {
    auto r = resolve_kept_path(root.empty() ? root_ : root, relative);
    EXPECT_FALSE(r.has_value()) << relative << " resolved to " << (r ? r->string() : "");
    return r ? Kind::Store : r.error().kind;
  }

  TempDir dir_;
  fs::path root_;
};

TEST(KeptFileError, TextsShownToTheUser) {
  const std::vector<std::pair<KeptFileError, std::string>> cases = {
      {{Kind::FolderGone, {}}, "this folder is no longer kept on this computer"},
      {{Kind::NotIndexed, {}}, "this file isn't in the folder"},
      {{Kind::OutsideFolder, {}}, "this file isn't in the folder"},
      {{Kind::Missing, {}}, "the file was moved or deleted"},
      {{Kind::TooLarge, {}}, "the file is too large to show here"},
      {KeptFileError::store(DbError{1, "disk I/O error"}), "disk I/O error (code 1)"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

TEST_F(KeptFiles, PathsThatLeadOutOfTheFolderAreRefused) {
  fs::create_symlink(dir_.path() / "outside.txt", root_ / "link.txt");
  const std::vector<std::pair<std::string, Kind>> cases = {
      {"../outside.txt", Kind::OutsideFolder},
      {"notes/../../outside.txt", Kind::OutsideFolder},
      // Not a prefix by components, though it is one as text.
      {"../folder2/b.txt", Kind::OutsideFolder},
      {(dir_.path() / "outside.txt").string(), Kind::OutsideFolder},
      {"link.txt", Kind::OutsideFolder},
      // Resolution fails before the containment test.
      {"../nothing.txt", Kind::Missing},
      {"notes/missing.txt", Kind::Missing},
      {"notes", Kind::Missing},
      {"", Kind::Missing},
      {std::string("notes/a.txt\0../../outside.txt", 29), Kind::Missing},
  };
  for (const auto& [relative, kind] : cases) EXPECT_EQ(error_of(relative), kind) << relative;
  EXPECT_EQ(error_of("a.txt", dir_.path() / "gone"), Kind::FolderGone);
}

TEST_F(KeptFiles, ResolvesInsideALinkedRootAndUpToTheSizeLimit) {
  fs::create_symlink(root_, dir_.path() / "root-link");
  fs::create_symlink(root_ / "notes" / "a.txt", root_ / "inner-link.txt");
  auto linked_root = resolve_kept_path(dir_.path() / "root-link", "notes/a.txt");
  ASSERT_TRUE(linked_root.has_value());
  EXPECT_EQ(*linked_root, fs::canonical(root_ / "notes" / "a.txt"));
  auto inner = resolve_kept_path(root_, "inner-link.txt");
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(*inner, fs::canonical(root_ / "notes" / "a.txt"));

  write(root_ / "big.bin", "");
  resize(root_ / "big.bin", kKeptFileMaxBytes);
  EXPECT_TRUE(resolve_kept_path(root_, "big.bin").has_value());
  resize(root_ / "big.bin", kKeptFileMaxBytes + 1);
  EXPECT_EQ(error_of("big.bin"), Kind::TooLarge);
}

TEST_F(KeptFiles, ReadsTheFileTheCheckResolved) {
  auto bytes = read_kept_file(root_, "notes/a.txt");
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "alpha");
  write(root_ / "empty.txt", "");
  EXPECT_TRUE(read_kept_file(root_, "empty.txt")->empty());
  auto refused = read_kept_file(root_, "../outside.txt");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, KeptFileReadError::Kind::Refused);
  EXPECT_EQ(refused.error().refused.kind, Kind::OutsideFolder);
}

TEST_F(KeptFiles, AFileSwappedInAfterTheCheckIsRefused) {
  const fs::path target = root_ / "notes" / "a.txt";
  struct Case {
    std::string name;
    std::function<void()> swap;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"a link out of the folder",
       [&] {
         fs::remove(target);
         fs::create_symlink(dir_.path() / "outside.txt", target);
       },
       Kind::OutsideFolder},
      {"another file renamed over it",
       [&] {
         write(root_ / "other.txt", "other");
         fs::rename(root_ / "other.txt", target);
       },
       Kind::Missing},
      {"a directory of links in place of its folder",
       [&] {
         fs::rename(root_ / "notes", dir_.path() / "old-notes");
         fs::create_directories(dir_.path() / "evil");
         write(dir_.path() / "evil" / "a.txt", "evil");
         fs::create_symlink(dir_.path() / "evil", root_ / "notes");
       },
       Kind::Missing},
      {"deleted", [&] { fs::remove(target); }, Kind::Missing},
      {"grown past the limit",
       [&] { resize(target, kKeptFileMaxBytes + 1); },
       Kind::TooLarge},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_ / "notes");
    fs::remove_all(dir_.path() / "old-notes");
    fs::remove_all(dir_.path() / "evil");
    write(target, "alpha");
    auto resolved = resolve_kept_file(root_, "notes/a.txt");
    ASSERT_TRUE(resolved.has_value()) << c.name;
    c.swap();
    auto read = read_resolved_kept_file(*resolved);
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error().kind, KeptFileReadError::Kind::Refused) << c.name;
    EXPECT_EQ(read.error().refused.kind, c.kind) << c.name;
  }
}

// A read of a regular file returns once all its bytes are there, so a slow
// drive is one whose reads take their size over its rate. The program's
// bound is 5 s and a drive at 13 KB/s reads on; here both are a fifth, at the
// same bytes a bound.
TEST_F(KeptFiles, ABoundedReadWaitsForASlowDriveAndGivesUpOnlyOnOneThatMovesNothing) {
  using namespace std::chrono_literals;
  constexpr auto bound = 1s;
  constexpr double bytes_per_second = 13'000.0 * 5;
  const std::string content(200'000, 'x');
  write(root_ / "slow.bin", content);
  const KeptFileReadCall slow = [](int fd, void* into, std::size_t size) {
    const ssize_t n = ::read(fd, into, size);
    if (n > 0) std::this_thread::sleep_for(std::chrono::duration<double>(static_cast<double>(n) / bytes_per_second));
    return n;
  };
  auto bytes = read_kept_file_within(root_, "slow.bin", bound, slow);
  ASSERT_TRUE(bytes.has_value()) << (bytes.error().kind == KeptFileReadError::Kind::NotAnswering ? "not answering"
                                                                                                  : bytes.error().io);
  EXPECT_EQ(bytes->size(), content.size());

  // A drive that gives its first piece and then nothing more is given up.
  auto held = std::make_shared<bv::testing::HeldCall>();
  auto pieces = std::make_shared<std::atomic<int>>(0);
  const KeptFileReadCall stops = [held, pieces](int fd, void* into, std::size_t size) {
    if (++*pieces > 1) held->pass();
    return ::read(fd, into, size);
  };
  auto hung = read_kept_file_within(root_, "slow.bin", bound, stops);
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error().kind, KeptFileReadError::Kind::NotAnswering);
  EXPECT_EQ(pieces->load(), 2);
  ASSERT_TRUE(held->open(std::chrono::milliseconds(60'000)));
}

// A read of a regular file returns only once all it asked for is there, so
// every piece of a bounded read is one the slowest drive it waits for brings
// within about half the bound, whatever came before: a file whose first part
// is in the page cache and whose rest comes over a weak link reads on. A
// cached file still reads in pieces of that size, not in tiny ones. The
// drive's time is the read's clock, moved by the bytes it brings.
TEST_F(KeptFiles, EveryPieceOfABoundedReadIsOneTheSlowestDriveBringsWithinHalfTheBound) {
  using namespace std::chrono_literals;
  constexpr std::chrono::milliseconds bound = 5s;
  constexpr std::size_t size = 3 * 1'048'576;
  const std::string content(size, 'x');
  write(root_ / "big.bin", content);
  // 13 KB/s for half of the bound.
  constexpr std::size_t cap = 13'000 * 5 / 2;
  struct Case {
    const char* name;
    std::size_t fast_bytes;  // brought at 1e9 B/s before the drive slows to 13 KB/s
  };
  for (const auto& c : {Case{"cached", size}, Case{"13 KB/s", 0}, Case{"a cached start, then 13 KB/s", 2 * 1'048'576}}) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    struct Seen {
      std::mutex mutex;
      std::size_t brought = 0;
      std::vector<std::size_t> sizes;
      std::vector<std::size_t> slow_sizes;
      std::chrono::nanoseconds longest_slow{0};
    };
    auto seen = std::make_shared<Seen>();
    const KeptFileReadCall drive = [&clock, seen, fast = c.fast_bytes](int fd, void* into, std::size_t want) {
      std::lock_guard lock(seen->mutex);
      const bool slow = seen->brought >= fast;
      seen->sizes.push_back(want);
      if (slow) seen->slow_sizes.push_back(want);
      const ssize_t n = ::read(fd, into, want);
      if (n > 0) {
        seen->brought += static_cast<std::size_t>(n);
        const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(static_cast<double>(n) / (slow ? 13'000.0 : 1e9)));
        if (slow) seen->longest_slow = std::max(seen->longest_slow, took);
        clock.advance(took);
      }
      return n;
    };
    auto bytes = read_kept_file_within(root_, "big.bin", bound, drive, {}, clock);
    ASSERT_TRUE(bytes.has_value()) << (bytes.error().kind == KeptFileReadError::Kind::NotAnswering ? "not answering"
                                                                                                    : bytes.error().io);
    EXPECT_EQ(bytes->size(), content.size());
    std::lock_guard lock(seen->mutex);
    EXPECT_LE(*std::max_element(seen->sizes.begin(), seen->sizes.end()), cap);
    if (!seen->slow_sizes.empty()) {
      EXPECT_LE(*std::max_element(seen->slow_sizes.begin(), seen->slow_sizes.end()), cap);
      EXPECT_LE(seen->longest_slow, bound / 2);
    }
    // Not thousands of tiny pieces either: at least 16 KiB at this bound.
    EXPECT_LE(seen->sizes.size(), size / 16'384 + 3);
  }
}

// A drive whose reads hang: each later file asked for on it answers at once,
// with no thread more left blocked there; another drive is read as ever.
TEST_F(KeptFiles, AHungDriveHoldsOneReadThreadHoweverManyFilesAreAskedFor) {
  using namespace std::chrono_literals;
  constexpr auto bound = 300ms;
  for (const char* name : {"usb/a.bin", "usb/b.bin", "usb/c.bin", "top.bin"}) write(root_ / name, "bytes");
  auto held = std::make_shared<bv::testing::HeldCall>();
  auto entered = std::make_shared<std::atomic<int>>(0);
  const KeptFileReadCall hangs = [held, entered](int fd, void* into, std::size_t size) {
    ++*entered;
    held->pass();
    return ::read(fd, into, size);
  };
  for (const char* name : {"usb/a.bin", "usb/b.bin", "usb/c.bin"}) {
    auto read = read_kept_file_within(root_, name, bound, hangs, root_ / "usb");
    ASSERT_FALSE(read.has_value()) << name;
    EXPECT_EQ(read.error().kind, KeptFileReadError::Kind::NotAnswering) << name;
  }
  EXPECT_EQ(entered->load(), 1);
  auto top = read_kept_file_within(root_, "top.bin", bound, {}, root_);
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->size(), 5U);
  ASSERT_TRUE(held->open(std::chrono::milliseconds(60'000)));
}

// Whether files are still there, as a search asks before it shows them:
// one answer per file, a gone one and one whose link now leads out of the
// folder are gone; a drive whose look hangs costs the call its bound once,
// holds the drive not answering, and is not looked at again meanwhile,
// while a file beside it is found at once.
TEST_F(KeptFiles, APresenceLookAnswersEachFileWithinItsBoundAndRespectsAHungDrive) {
  using namespace std::chrono_literals;
  constexpr auto bound = 300ms;
  for (const char* name : {"usb/a.txt", "usb/b.txt", "top.txt"}) write(root_ / name, "bytes");
  fs::create_symlink(dir_.path() / "outside.txt", root_ / "out.txt");
  const std::vector<KeptFileAsk> plain = {
      {root_, "notes/a.txt", {}}, {root_, "deleted.txt", {}}, {root_, "out.txt", {}}, {root_, "top.txt", root_}};
  EXPECT_EQ(kept_files_present_within(plain, bound),
            (std::vector<KeptFilePresence>{KeptFilePresence::Present, KeptFilePresence::Gone,
                                           KeptFilePresence::Gone, KeptFilePresence::Present}));

  auto held = std::make_shared<bv::testing::HeldCall>();
  auto entered = std::make_shared<std::atomic<int>>(0);
  const KeptFileResolveCall hangs = [held, entered](const fs::path& root, std::string_view rel) {
    if (rel.starts_with("usb/")) {
      ++*entered;
      held->pass();
    }
    return resolve_kept_file(root, rel);
  };
  const fs::path usb = root_ / "usb";
  const std::vector<KeptFileAsk> first = {{root_, "usb/a.txt", usb}, {root_, "top.txt", root_}};
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(kept_files_present_within(first, bound, hangs),
            (std::vector<KeptFilePresence>{KeptFilePresence::NotAnswering, KeptFilePresence::Present}));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s) << "the call waited past its bound";
  EXPECT_TRUE(folder_index::reach_of(usb).not_answering());
  const std::vector<KeptFileAsk> again = {{root_, "usb/b.txt", usb}, {root_, "usb/a.txt", usb}};
  EXPECT_EQ(kept_files_present_within(again, bound, hangs),
            (std::vector<KeptFilePresence>{KeptFilePresence::NotAnswering, KeptFilePresence::NotAnswering}));
  EXPECT_EQ(entered->load(), 1);
  ASSERT_TRUE(held->open(60'000ms));
  // The look came back: the drive answers again.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!folder_index::reach_may_try(usb) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(folder_index::reach_may_try(usb));
}

// A search may ask after many files of one drive at once: a drive whose
// looks hang holds one thread for all of them, as it would for one file, and
// the file looked at there first is the one held stuck. A file asked for
// twice is looked at once.
TEST_F(KeptFiles, APresenceLookHoldsOneThreadOnAHungDriveHoweverManyFilesItAsksFor) {
  using namespace std::chrono_literals;
  constexpr auto bound = 300ms;
  for (const char* name : {"usb/a.txt", "usb/b.txt", "usb/c.txt", "top.txt"}) write(root_ / name, "bytes");
  auto held = std::make_shared<bv::testing::HeldCall>();
  auto entered = std::make_shared<std::atomic<int>>(0);
  auto top_looks = std::make_shared<std::atomic<int>>(0);
  const KeptFileResolveCall hangs = [held, entered, top_looks](const fs::path& root, std::string_view rel) {
    if (rel.starts_with("usb/")) {
      ++*entered;
      held->pass();
    } else {
      ++*top_looks;
    }
    return resolve_kept_file(root, rel);
  };
  const fs::path usb = root_ / "usb";
  const std::vector<KeptFileAsk> asks = {{root_, "usb/a.txt", usb},
                                         {root_, "top.txt", root_},
                                         {root_, "usb/b.txt", usb},
                                         {root_, "usb/c.txt", usb},
                                         {root_, "top.txt", root_}};
  EXPECT_EQ(kept_files_present_within(asks, bound, hangs),
            (std::vector<KeptFilePresence>{KeptFilePresence::NotAnswering, KeptFilePresence::Present,
                                           KeptFilePresence::NotAnswering, KeptFilePresence::NotAnswering,
                                           KeptFilePresence::Present}));
  EXPECT_TRUE(held->wait_held(60'000ms));
  EXPECT_EQ(entered->load(), 1) << "a thread per file hangs on the drive";
  EXPECT_EQ(top_looks->load(), 1);
  EXPECT_TRUE(folder_index::reach_item_stuck(usb, "usb/a.txt"));
  ASSERT_TRUE(held->open(60'000ms));
  // Given up on, the thread looks at nothing more there once it comes back.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (folder_index::reach_item_stuck(usb, "usb/a.txt") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(folder_index::reach_item_stuck(usb, "usb/a.txt"));
  EXPECT_EQ(entered->load(), 1);
}

// Real FUSE drives, one request at a time. One reads steadily at 13 KB/s,
// the slowest a bounded read waits for: the kernel would ask it for 64 KiB
// and then 128 KiB in one request each (its read-ahead), each returning only
// whole, longer than the bound; the bounded read has it asked for no more
// than its pieces, so the drive shows it is reading within the bound and the
// file is read whole, at the program's own bound. The other answers each
// request a little late but brings much more than that: it keeps the
// kernel's read-ahead, which reads such a drive several times faster.
TEST_F(KeptFiles, AFuseDriveIsReadWholeWithTheReadAheadItsRateAllows) {
  using namespace std::chrono_literals;
  if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "this machine has no /dev/fuse, so no FUSE drive can be mounted";
  struct Row {
    const char* drive;
    std::size_t size;
    const char* rate;
    const char* delay;
    bool read_ahead;
  };
  const Row rows[] = {{"at the slowest rate", 150'000, "13000", "0", false},
                      {"far away but fast", 2'000'000, "1e9", "0.005", true}};
  const auto bound = std::chrono::duration_cast<std::chrono::nanoseconds>(5s);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.drive);
    const fs::path drive = dir_.path() / "drive";
    const fs::path requests = dir_.path() / "requests.log";
    fs::create_directories(drive);
    fs::remove(requests);
    const fs::path mount_point = fs::canonical(drive);
    bv::testing::GroupProcess server({BV_PYTHON, std::string(BV_TEST_SOURCE_DIR) + "/kept_file/slow_fuse_drive.py",
                                      drive.string(), std::to_string(row.size), row.rate, requests.string(), row.delay},
                                     1);
    // Unmounted before the drive's process is ended, however the test ends,
    // so no dead mount is left on the mount point: by root directly, and by
    // any other user through fusermount, as the drive was mounted.
    struct Unmount {
      fs::path at;
      ~Unmount() {
        if (!mounted_at(at)) return;
        if (::umount2(at.c_str(), MNT_DETACH) != 0) {
          const int error = errno;
          EXPECT_EQ(error, EPERM) << std::strerror(error);
          EXPECT_EQ(run_program({"fusermount", "-u", "-z", at.string()}), 0);
        }
        EXPECT_FALSE(mounted_at(at));
      }
    } unmount{mount_point};
    ASSERT_EQ(server.lines(), std::vector<std::string>{"mounted"});

    auto bytes = read_kept_file_within(drive, "slow.bin", bound, {}, drive);
    ASSERT_TRUE(bytes.has_value()) << (bytes.error().kind == KeptFileReadError::Kind::NotAnswering ? "not answering"
                                                                                                    : bytes.error().io);
    ASSERT_EQ(bytes->size(), row.size);
    for (std::size_t i = 0; i < row.size; ++i) ASSERT_EQ((*bytes)[i], static_cast<std::uint8_t>(i & 0xFF)) << i;
    std::ifstream log(requests);
    std::size_t asked = 0, largest = 0;
    for (std::size_t request; log >> request; asked += request) largest = std::max(largest, request);
    EXPECT_GE(asked, row.size);
    if (row.read_ahead) {
      EXPECT_GT(largest, kept_file_piece_within(bound)) << "the kernel never read ahead";
    } else {
      EXPECT_LE(largest, kept_file_piece_within(bound));
    }
  }
}

class KeptFileStore : public KeptFiles {
 protected:
  void SetUp() override {
    KeptFiles::SetUp();
    store_.emplace(open_or_die(dir_.path() / "store.sqlite3"));
    ASSERT_OK(store_upsert_source(*store_, "kept", "Kept", "local_only"));
    ASSERT_OK(store_set_root_path(*store_, "kept", root_.string()));
    ASSERT_OK(store_write_file_chunks(*store_, "kept", "notes/a.txt", {chunk("kept", "notes/a.txt", "c1", "alpha")},
                                      std::nullopt));
  }
  std::optional<RetrievalStore> store_;
};

TEST_F(KeptFileStore, TheFolderMustBeKeptAndTheFileIndexed) {
  auto root = open_kept_file(*store_, "kept", "notes/a.txt");
  ASSERT_TRUE(root.has_value()) << root.error().text();
  EXPECT_EQ(*root, root_.string());
  EXPECT_EQ(open_kept_file(*store_, "kept", "notes/other.txt").error().kind, Kind::NotIndexed);
  ASSERT_OK(store_remove_file(*store_, "kept", "notes/a.txt", std::nullopt));
  EXPECT_EQ(open_kept_file(*store_, "kept", "notes/a.txt").error().kind, Kind::NotIndexed);
  EXPECT_EQ(open_kept_file(*store_, "unknown", "notes/a.txt").error().kind, Kind::FolderGone);
}

TEST_F(KeptFileStore, RevokedAndSyncedFoldersAreGoneBeforeAnyFileAccess) {
  // The store alone answers: open_kept_file never looks at the disk.
  ASSERT_OK(store_upsert_source(*store_, "synced", "Synced", "full"));
  EXPECT_EQ(open_kept_file(*store_, "synced", "notes/a.txt").error().kind, Kind::FolderGone);
  ASSERT_OK(store_revoke_folder(*store_, "kept"));
  EXPECT_EQ(open_kept_file(*store_, "kept", "notes/a.txt").error().kind, Kind::FolderGone);
  EXPECT_EQ(open_kept_file(*store_, "kept", "notes/a.txt").error().text(),
            "this folder is no longer kept on this computer");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::local_retrieval::testing

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "folder-index/watch.hpp"
#include "support/tree.hpp"
#include "test-support/held_call.hpp"
#include "test-support/poll.hpp"
#include "test-support/private_mounts.hpp"
#include "test-support/threads.hpp"
#include "watch_internal.hpp"

namespace bv::folder_index {
namespace {
namespace BV_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempTree;
using bv::testing::can_mount_privately;
using bv::testing::enter_private_mounts;

constexpr auto kQuiet = 300ms;

std::size_t thread_count() { return bv::testing::live_thread_count(); }

bool contains(const WatchBatch& b, const fs::path& p) {
  return std::find(b.paths.begin(), b.paths.end(), p) != b.paths.end();
}

// Batches until one satisfies done or the wait runs out.
std::vector<WatchBatch> batches_until(FolderWatch& w, const std::function<bool(const WatchBatch&)>& done,
                                      std::chrono::milliseconds limit = 60s) {
  std::vector<WatchBatch> got;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto b = w.receiver().recv_timeout(50ms);
    if (!b) continue;
    got.push_back(std::move(*b));
    if (done(got.back())) break;
  }
  return got;
}

// Everything that arrives within the wait.
std::vector<WatchBatch> batches_for(FolderWatch& w, std::chrono::milliseconds wait) {
  return batches_until(w, [](const WatchBatch&) { return false; }, wait);
}

void append(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::app) << text; }

// Appends to file until a batch names it: a watch placed off the loop may
// come some ticks after its directory.
bool heard(FolderWatch& w, const fs::path& file) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    append(file, "x");
    const auto got = batches_until(w, [&](const WatchBatch& b) { return contains(b, file); }, 2s);
    if (!got.empty() && contains(got.back(), file)) return true;
  }
  return false;
}

// The inotify watches the process holds, from its descriptors' fdinfo.
std::size_t inotify_watches() {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fdinfo", ec)) {
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("inotify wd:")) ++n;
    }
  }
  return n;
}

TEST(FolderWatcher, SeveralSavesWithinTheQuietPeriodGiveOneBatch) {
  TempTree t("watch-saves");
  const auto file = t.write("notes.md", "v0");
  auto w = watch_folder(t.root(), kQuiet);
  ASSERT_TRUE(w) << w.error().message;
  for (int i = 1; i <= 4; ++i) {
    append(file, "more");
    std::this_thread::sleep_for(40ms);
  }
  const auto got = batches_until(*w, [&](const WatchBatch& b) { return contains(b, file); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].paths, std::vector<fs::path>{file});
  EXPECT_FALSE(got[0].rescan);
  // No second batch follows once another quiet period has passed.
  EXPECT_TRUE(batches_for(*w, kQuiet * 4).empty());
}

TEST(FolderWatcher, EditorSaveThroughATemporaryFileIsReported) {
  TempTree t("watch-editor");
  const auto file = t.write("doc.txt", "old");
  auto w = watch_folder(t.root(), kQuiet);
  ASSERT_TRUE(w);
  const auto tmp = t.write(".doc.txt.swp", "new");
  fs::rename(tmp, file);
  const auto got = batches_until(*w, [&](const WatchBatch& b) { return contains(b, file); });
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(contains(got.back(), file));
  for (const auto& b : got) EXPECT_FALSE(b.rescan);
}

TEST(FolderWatcher, AFolderKeptThroughALinkReportsPathsUnderTheLink) {
  TempTree t("watch-link");
  t.mkdir("real/sub");
  const auto link = t.symlink((t / "real").string(), "link");
  auto w = watch_folder(link, kQuiet);
  ASSERT_TRUE(w);
  t.write("real/sub/a.txt", "x");
  const auto got = batches_until(*w, [&](const WatchBatch& b) { return contains(b, link / "sub/a.txt"); });
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(contains(got.back(), link / "sub/a.txt"));
  for (const auto& b : got) {
    for (const auto& p : b.paths) EXPECT_EQ(p.string().rfind(link.string(), 0), 0u) << p;
  }
}

TEST(FolderWatcher, AMissingFolderFailsWithNoThreadLeft) {
  const std::size_t before = thread_count();
  const auto w = watch_folder("/nonexistent-bv-watch/folder", kQuiet);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, WatchError::Kind::Io);
  EXPECT_EQ(w.error().message, "No such file or directory (os error 2)");
  EXPECT_TRUE(w.error().paths.empty());
  EXPECT_EQ(thread_count(), before);
}

// The watch's loop and the look at its root.
TEST(FolderWatcher, DroppingTheHandleEndsItsThreads) {
  TempTree t("watch-drop");
  const std::size_t before = thread_count();
  {
    auto w = watch_folder(t.root(), 10s);
    ASSERT_TRUE(w);
    EXPECT_EQ(thread_count(), before + 2);
  }
  EXPECT_EQ(thread_count(), before);
}

TEST(FolderWatcher, ANewSubdirectoryGivesRescanAndItsLaterChangesArrive) {
  TempTree t("watch-newdir");
  auto w = watch_folder(t.root(), kQuiet);
  ASSERT_TRUE(w);
  const auto dir = t.mkdir("fresh");
  auto got = batches_until(*w, [&](const WatchBatch& b) { return contains(b, dir); });
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(got.back().rescan);
  const auto inner = t.write("fresh/inner.txt", "x");
  got = batches_until(*w, [&](const WatchBatch& b) { return contains(b, inner); });
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(contains(got.back(), inner));
  EXPECT_FALSE(got.back().rescan);

  // Removing it is a rescan as well.
  fs::remove_all(dir);
  got = batches_until(*w, [&](const WatchBatch& b) { return contains(b, dir); });
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(got.back().rescan);
}

TEST(FolderWatcher, DirectoriesMovedInAndOutGiveRescan) {
  TempTree outside("watch-outside");
  TempTree t("watch-move");
  outside.write("incoming/old.txt", "x");
  auto w = watch_folder(t.root(), kQuiet);
  ASSERT_TRUE(w);
  fs::rename(outside / "incoming", t / "incoming");
  auto got = batches_until(*w, [&](const WatchBatch& b) { return contains(b, t / "incoming"); });
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(got.back().rescan);
  // The moved-in directory is watched from now on.
  const auto later = t.write("incoming/new.txt", "y");
  got = batches_until(*w, [&](const WatchBatch& b) { return contains(b, later); });
  ASSERT_FALSE(got.empty());
  EXPECT_FALSE(got.back().rescan);

  fs::rename(t / "incoming", outside / "gone");
  got = batches_until(*w, [&](const WatchBatch& b) { return contains(b, t / "incoming"); });
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(got.back().rescan);
  // Changes in the moved-out directory no longer reach this folder's batches.
  outside.write("gone/after.txt", "z");
  for (const auto& b : batches_for(*w, kQuiet * 3)) {
    for (const auto& p : b.paths) EXPECT_EQ(p.string().find("after.txt"), std::string::npos) << p;
  }
}

TEST(FolderWatcher, ChangesUnderDenylistedDirectoriesGiveNothing) {
  TempTree t("watch-git");
  t.write(".git/HEAD", "ref");
  t.write("node_modules/pkg/index.js", "x");
  auto w = watch_folder(t.root(), kQuiet);
  ASSERT_TRUE(w);
  append(t / ".git/HEAD", "more");
  t.write(".git/objects/ab/cdef", "blob");
  append(t / "node_modules/pkg/index.js", "more");
  const auto marker = t.write("marker.txt", "x");
  const auto got = batches_until(*w, [&](const WatchBatch& b) { return contains(b, marker); });
  ASSERT_FALSE(got.empty());
  for (const auto& b : got) {
    EXPECT_FALSE(b.rescan);
    EXPECT_EQ(b.paths, std::vector<fs::path>{marker});
  }
}

TEST(FolderWatcher, ABurstOfAHundredThousandFilesEndsInARescan) {
  TempTree t("watch-burst");
  t.mkdir("burst");
  auto w = watch_folder(t.root(), kQuiet);
  ASSERT_TRUE(w);
  const int dir = ::open((t / "burst").c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < 100'000; ++i) {
    const int fd = ::openat(dir, ("f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
    ::close(fd);
  }
  ::close(dir);
  std::size_t held = 0;
  const auto got = batches_until(
      *w,
      [&](const WatchBatch& b) {
        held = std::max(held, b.paths.size());
        return b.rescan;
      },
      60s);
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(got.back().rescan);
  EXPECT_LE(held, kMaxPendingPaths);
}

TEST(FolderWatcher, AWatchLimitReachedPartWayKeepsThePlacedWatchesAndAsksForOneRescan) {
  TempTree t("watch-limit");
  for (const char* d : {"a", "b", "c", "d"}) t.mkdir(d);
  auto w = detail::watch_folder_tuned(t.root(), kQuiet, detail::WatchTuning{2});
  ASSERT_TRUE(w);
  auto first = w->receiver().recv_timeout(60s);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->rescan);
  EXPECT_TRUE(first->paths.empty());
  const auto file = t.write("top.txt", "x");
  const auto got = batches_until(*w, [&](const WatchBatch& b) { return contains(b, file); });
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(contains(got.back(), file));
  for (const auto& b : got) EXPECT_FALSE(b.rescan);

  // Not even the folder's own watch: the watch fails.
  EXPECT_EQ(detail::watch_folder_tuned(t.root(), kQuiet, detail::WatchTuning{0}).error().kind,
            WatchError::Kind::WatchLimit);
}

// The look at a watched top that stops answering (the root on a share that
// hangs) holds neither the watch's loop nor its changes: what changes in the
// folder is still reported, and the watch still ends.
TEST(FolderWatcher, ATopThatStopsAnsweringHoldsNeitherTheLoopNorItsChanges) {
  TempTree t("watch-hung-top");
  auto held = std::make_shared<bv::testing::HeldCall>();
  auto hanging = std::make_shared<std::atomic<bool>>(false);
  detail::WatchTuning tuning;
  tuning.look_bound = 100ms;
  tuning.before_look = [held, hanging](const fs::path&) {
    if (hanging->load()) held->pass();
  };
  {
    auto w = detail::watch_folder_tuned(t.root(), kQuiet, tuning);
    ASSERT_TRUE(w) << w.error().message;
    hanging->store(true);
    ASSERT_TRUE(held->wait_held(60s));
    const auto file = t.write("notes.md", "while the top hangs");
    const auto got = batches_until(*w, [&](const WatchBatch& b) { return contains(b, file); });
    const bool reported = !got.empty() && contains(got.back(), file);
    if (!reported) held->open(60s);
    EXPECT_TRUE(reported);
  }
  EXPECT_TRUE(held->open(60s));
}

// A drive that stops answering inside a watched folder (the look at a watched
// top held, or the listing of a directory that appears held after its top
// answered) holds neither the watch's loop nor its end: a change elsewhere in
// the folder is reported while the call is held, the watch ends without
// waiting for it, and the thread it holds is joined once the call comes back.
// Past the bound the held placing is given up and the watch places the trees
// that come after it; a bound past the test's waits fails a loop that waits.
// An ended watch leaves no watch in the kernel, and a placing it held goes
// no further once let go.
TEST(FolderWatcher, AHeldLookOrListingHoldsNeitherTheLoopNorTheWatchsEnd) {
  struct Case {
    const char* name;
    bool listing;  // else the look at the root
    std::chrono::milliseconds bound;
  };
  for (const Case& c : {Case{"the look at the root held", false, 10min},
                        Case{"a new directory's listing held", true, 10min},
                        Case{"a new directory's listing held past the bound", true, 100ms}}) {
    SCOPED_TRACE(c.name);
    TempTree outside("watch-held-staging");
    TempTree t("watch-held");
    const fs::path drive = t.root() / "usb";
    auto held = std::make_shared<bv::testing::HeldCall>();
    auto hanging = std::make_shared<std::atomic<bool>>(false);
    auto below_drive = std::make_shared<std::atomic<int>>(0);
    detail::WatchTuning tuning;
    tuning.look_bound = c.bound;
    if (c.listing) {
      tuning.before_place = [held, drive, below_drive](const fs::path& dir) {
        if (dir == drive) held->pass();
        if (dir.parent_path() == drive) ++*below_drive;
      };
    } else {
      tuning.before_look = [held, hanging](const fs::path&) {
        if (hanging->load()) held->pass();
      };
    }
    // Every held call of the tests before has been let go: their kept
    // threads come back, and none is joined while this case counts its own.
    ASSERT_TRUE(bv::testing::poll_until([] { return detail::kept_watch_threads() == 0; },
                                        std::chrono::steady_clock::now() + 60s));
    bool still_held = false;
    {
      auto w = detail::watch_folder_tuned(t.root(), kQuiet, tuning);
      ASSERT_TRUE(w) << w.error().message;
      if (c.listing) {
        for (const char* d : {"usb/s1", "usb/s2", "usb/s3"}) outside.mkdir(d);
        fs::rename(outside / "usb", drive);
      } else {
        hanging->store(true);
      }
      ASSERT_TRUE(held->wait_held(60s));
      const auto file = t.write("notes.md", "while the drive hangs");
      const auto got = batches_until(*w, [&](const WatchBatch& b) { return contains(b, file); });
      const bool reported = !got.empty() && contains(got.back(), file);
      EXPECT_TRUE(reported);
      if (reported && c.bound < 60s) {
        // Given up: a directory that appears after it is watched.
        const auto other = t.mkdir("other");
        (void)batches_until(*w, [&](const WatchBatch& b) { return contains(b, other); });
        const auto inner = t.write("other/inner.txt", "x");
        const auto later = batches_until(*w, [&](const WatchBatch& b) { return contains(b, inner); });
        EXPECT_TRUE(!later.empty() && contains(later.back(), inner));
      }
      if (!reported) held->open(60s);  // so that a held loop can end
      still_held = reported;
    }
    if (still_held) {
      // A looker in its look as the watch ended is kept too, for a moment.
      EXPECT_TRUE(bv::testing::poll_until([] { return detail::kept_watch_threads() == 1; },
                                          std::chrono::steady_clock::now() + 60s));
      EXPECT_TRUE(bv::testing::poll_until([] { return inotify_watches() == 0; },
                                          std::chrono::steady_clock::now() + 60s));
    }
    EXPECT_TRUE(held->open(60s));
    EXPECT_TRUE(bv::testing::poll_until([&] { return detail::kept_watch_threads() == 0; },
                                        std::chrono::steady_clock::now() + 60s));
    EXPECT_EQ(below_drive->load(), 0);
    EXPECT_EQ(inotify_watches(), 0u);
  }
}

// A directory made in a new tree while the tree's watches are being placed
// (cp -r, tar x, mkdir -p) is watched: the event of its making, heard on a
// watch of the tree placed a moment before, is not lost.
TEST(FolderWatcher, ADirectoryMadeWhileItsTreeIsBeingWatchedIsWatched) {
  struct Case {
    const char* name;
    bool held;  // the placing held at a/z while a/b is made; else timing alone
  };
  for (const Case& c : {Case{"made while the placing is held", true}, Case{"made just after its parent", false}}) {
    SCOPED_TRACE(c.name);
    TempTree outside("watch-tree-staging");
    TempTree t("watch-tree");
    auto held = std::make_shared<bv::testing::HeldCall>();
    const fs::path inner_z = t.root() / "a/z";
    detail::WatchTuning tuning;
    tuning.look_bound = 10min;  // never given up: the one placer takes a/b after a
    if (c.held) {
      tuning.before_place = [held, inner_z](const fs::path& dir) {
        if (dir == inner_z) held->pass();
      };
    }
    auto w = detail::watch_folder_tuned(t.root(), kQuiet, tuning);
    ASSERT_TRUE(w) << w.error().message;
    if (c.held) {
      outside.mkdir("a/z");
      fs::rename(outside / "a", t / "a");
      ASSERT_TRUE(held->wait_held(60s));
      t.mkdir("a/b");
      ASSERT_TRUE(held->open(60s));
    } else {
      t.mkdir("a");
      std::this_thread::sleep_for(20ms);  // the second mkdir of mkdir -p's pace on a slow drive
      t.mkdir("a/b");
    }
    EXPECT_TRUE(heard(*w, t / "a/b/later.txt"));
  }
}

// A directory removed between its watch's placing and the watch's hand-over
// to the loop (made and removed at once): its watch's last events come
// before the loop knows it, and are kept until it does, so that no dead
// watch is left in the table to count against the limit. Its events are not
// crowded out by those of the watches the loop removed itself (a tree moved
// within the folder, again and again) while a placing given up is out.
TEST(FolderWatcher, ADirectoryRemovedWhileItsWatchIsHandedOverLeavesNoWatchBehind) {
  struct Case {
    const char* name;
    int moves;  // of a tree of 60 directories, while a placing given up is out
  };
  for (const Case& c : {Case{"nothing else out", 0}, Case{"after a tree moved 100 times", 100}}) {
    SCOPED_TRACE(c.name);
    TempTree t("watch-window");
    const fs::path root = t.root();
    if (c.moves > 0) {
      for (int i = 0; i < 60; ++i) t.mkdir("tree/s" + std::to_string(i));
    }
    auto drive = std::make_shared<bv::testing::HeldCall>();
    auto window = std::make_shared<bv::testing::HeldCall>();
    detail::WatchTuning tuning;
    tuning.look_bound = 100ms;
    // The root, the tree and `other`, and one more: a dead watch left in
    // the table leaves no room for the directory made last.
    tuning.max_watches = c.moves > 0 ? 64 : 2;
    tuning.before_place = [drive, root](const fs::path& dir) {
      if (dir == root / "usb") drive->pass();
    };
    tuning.after_watch = [window, root](const fs::path& dir) {
      if (dir == root / "gone") window->pass();
    };
    {
      auto w = detail::watch_folder_tuned(root, kQuiet, tuning);
      ASSERT_TRUE(w) << w.error().message;
      if (c.moves > 0) {
        t.mkdir("usb");
        ASSERT_TRUE(drive->wait_held(60s));
        t.mkdir("other");  // watched once the held placing is given up
        ASSERT_TRUE(heard(*w, t / "other/f.txt"));
        for (int i = 0; i < c.moves; ++i) {
          fs::rename(t / (i % 2 == 0 ? "tree" : "tree2"), t / (i % 2 == 0 ? "tree2" : "tree"));
          std::this_thread::sleep_for(30ms);  // a pace at which each move's tree is placed again
        }
      }
      t.mkdir("gone");
      ASSERT_TRUE(window->wait_held(60s));
      fs::remove(t / "gone");
      // Read by the loop after the removal's events, still before the hand-over.
      const auto mark = t.write("mark.txt", "x");
      const auto got = batches_until(*w, [&](const WatchBatch& b) { return contains(b, mark); });
      EXPECT_TRUE(!got.empty() && contains(got.back(), mark));
      EXPECT_TRUE(window->open(60s));
      t.mkdir("last");
      EXPECT_TRUE(heard(*w, t / "last/later.txt"));
      EXPECT_TRUE(drive->open(60s));
    }
    EXPECT_TRUE(window->open(60s));
    EXPECT_TRUE(drive->open(60s));
  }
}

// A tree moved while its watches are being handed over to the loop: moved
// out of the folder (to the trash), none of its watches stays in the kernel,
// where it would count against the user's limit and wake the watch for
// changes elsewhere; moved within the folder, the watches a placing of its new
// path shares with it stay, and it is watched there.
TEST(FolderWatcher, ATreeMovedWhileItsWatchesAreHandedOverLeavesNoWatchOutsideTheFolder) {
  struct Case {
    const char* name;
    bool within;       // else out of the folder
    std::size_t left;  // watches once every placing is done
  };
  for (const Case& c : {Case{"moved out of the folder", false, 1}, Case{"moved within the folder", true, 3}}) {
    SCOPED_TRACE(c.name);
    TempTree outside("watch-moved-staging");
    TempTree t("watch-moved");
    const fs::path root = t.root();
    outside.mkdir("x/a");
    auto held = std::make_shared<bv::testing::HeldCall>();
    detail::WatchTuning tuning;
    tuning.look_bound = 10min;  // never given up
    // x/a is watched, and held before its watch is handed over.
    tuning.after_watch = [held, root](const fs::path& dir) {
      if (dir == root / "x/a") held->pass();
    };
    {
      auto w = detail::watch_folder_tuned(root, kQuiet, tuning);
      ASSERT_TRUE(w) << w.error().message;
      fs::rename(outside / "x", t / "x");
      ASSERT_TRUE(held->wait_held(60s));
      fs::rename(t / "x", c.within ? t / "y" : outside / "x");
      // Heard after the move: the loop has read it.
      const auto mark = t.write("mark.txt", "x");
      const auto got = batches_until(*w, [&](const WatchBatch& b) { return contains(b, mark); });
      EXPECT_TRUE(!got.empty() && contains(got.back(), mark));
      ASSERT_TRUE(held->open(60s));
      if (c.within) {
        EXPECT_TRUE(heard(*w, t / "y/a/later.txt"));
      }
      EXPECT_TRUE(bv::testing::poll_until([&] { return inotify_watches() == c.left; },
                                          std::chrono::steady_clock::now() + 60s))
          << inotify_watches();
    }
    EXPECT_TRUE(held->open(60s));
  }
}

// Past the given-up placings a watch may hold, a tree that appears, or the
// root made again, waits for a placer: it is watched once a held placing
// comes back, and a top that came back is watched again once, not at every
// look while it waits.
TEST(FolderWatcher, PastTheHeldPlacingsATreeWaitsAndIsWatchedOnceAPlacingComesBack) {
  struct Case {
    const char* name;
    bool root_again;  // else new directories
    int made;         // how many
  };
  for (const Case& c : {Case{"a new directory", false, 1}, Case{"the root made again", true, 1},
                        Case{"more new directories than can wait", false, 300}}) {
    SCOPED_TRACE(c.name);
    TempTree outside("watch-cap-outside");
    TempTree t("watch-cap");
    const fs::path root = t.root();
    auto held = std::make_shared<bv::testing::HeldCall>();
    auto held_count = std::make_shared<std::atomic<int>>(0);
    auto looks = std::make_shared<std::atomic<int>>(0);
    auto rearms = std::make_shared<std::atomic<int>>(0);
    detail::WatchTuning tuning;
    tuning.look_bound = 100ms;
    tuning.before_place = [held, held_count, root](const fs::path& dir) {
      if (dir.parent_path() == root && dir.filename().string().starts_with("h")) {
        ++*held_count;
        held->pass();
      }
    };
    tuning.before_look = [looks](const fs::path&) { ++*looks; };
    tuning.on_rearm = [rearms](const fs::path&) { ++*rearms; };
    {
      auto w = detail::watch_folder_tuned(root, kQuiet, tuning);
      ASSERT_TRUE(w) << w.error().message;
      for (const char* h : {"h1", "h2", "h3", "h4"}) t.mkdir(h);
      const bool all_held = bv::testing::poll_until([&] { return held_count->load() == 4; },
                                                    std::chrono::steady_clock::now() + 60s);
      EXPECT_TRUE(all_held);
      fs::path file;
      if (c.root_again) {
        fs::rename(root, outside / "old-root");
        fs::create_directory(root);
        // Many looks at the root that came back, while no placer is free.
        const int seen = looks->load();
        EXPECT_TRUE(bv::testing::poll_until([&] { return looks->load() >= seen + 12; },
                                            std::chrono::steady_clock::now() + 60s));
        file = root / "after.txt";
      } else {
        fs::path dir;
        for (int i = 0; i < c.made; ++i) dir = t.mkdir("new" + std::to_string(i));
        (void)batches_until(*w, [&](const WatchBatch& b) { return contains(b, dir); });
        file = dir / "f.txt";  // the last made: past the trees that can wait
      }
      EXPECT_TRUE(held->open(60s));
      EXPECT_TRUE(all_held && heard(*w, file));
      if (c.root_again) {
        EXPECT_EQ(rearms->load(), 1);
      }
    }
    EXPECT_TRUE(held->open(60s));
  }
}

// Directories made by the thousand while a placing is out (a tree unpacked
// beside one on a slow drive): the trees asked of a placer are bounded, and
// past them the folder is placed again whole, so once the placing comes back
// every new directory is watched.
TEST(FolderWatcher, DirectoriesMadeByTheThousandWhileAPlacingIsOutAreAllWatched) {
  TempTree t("watch-many");
  const fs::path root = t.root();
  auto held = std::make_shared<bv::testing::HeldCall>();
  detail::WatchTuning tuning;
  tuning.look_bound = 10min;  // held, not given up
  tuning.before_place = [held, root](const fs::path& dir) {
    if (dir == root / "held") held->pass();
  };
  {
    auto w = detail::watch_folder_tuned(root, kQuiet, tuning);
    ASSERT_TRUE(w) << w.error().message;
    t.mkdir("held");
    ASSERT_TRUE(held->wait_held(60s));
    for (int i = 0; i < 12'000; ++i) t.mkdir("d" + std::to_string(i));
    ASSERT_TRUE(held->open(60s));
    // Past the paths the debouncer holds, the changes so far are one rescan:
    // the first named again is one made now.
    EXPECT_TRUE(heard(*w, t / "after.txt"));
    EXPECT_TRUE(heard(*w, t / "d11999/later.txt"));
  }
  EXPECT_TRUE(held->open(60s));
}

// A directory moved away and another made in its place while the whole
// folder waits to be placed again (past the trees that can wait apart): the
// new one's watch, placed with the folder, is not taken for the old one's.
TEST(FolderWatcher, ADirectoryMadeAgainWhileTheFolderWaitsToBePlacedAgainIsWatched) {
  TempTree outside("watch-again-staging");
  TempTree t("watch-again");
  const fs::path root = t.root();
  auto held = std::make_shared<bv::testing::HeldCall>();
  detail::WatchTuning tuning;
  tuning.look_bound = 10min;  // held, not given up
  tuning.before_place = [held, root](const fs::path& dir) {
    if (dir == root / "held") held->pass();
  };
  {
    auto w = detail::watch_folder_tuned(root, kQuiet, tuning);
    ASSERT_TRUE(w) << w.error().message;
    t.mkdir("held");
    ASSERT_TRUE(held->wait_held(60s));
    for (int i = 0; i < 300; ++i) t.mkdir("d" + std::to_string(i));
    fs::rename(t / "d5", outside / "d5");
    t.mkdir("d5");
    ASSERT_TRUE(held->open(60s));
    EXPECT_TRUE(heard(*w, t / "d5/later.txt"));
  }
  EXPECT_TRUE(held->open(60s));
}

// Notifications the kernel's queue had no room for: among them the creation
// of a directory, which was then never watched. The folder is placed again
// whole, so it is watched, beside the rescan.
TEST(FolderWatcher, ADirectoryMadeWhileNotificationsWereLostIsWatched) {
  std::size_t queued = 16'384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  ASSERT_LE(queued, 1'000'000u) << "a queue this long takes too many files to overflow";
  TempTree t("watch-overflow");
  auto held = std::make_shared<bv::testing::HeldCall>();
  auto arm = std::make_shared<std::atomic<bool>>(false);
  detail::WatchTuning tuning;
  tuning.before_read = [held, arm] {
    if (arm->exchange(false)) held->pass();
  };
  {
    auto w = detail::watch_folder_tuned(t.root(), kQuiet, tuning);
    ASSERT_TRUE(w) << w.error().message;
    arm->store(true);
    t.write("wake.txt");  // the loop comes to read it, and is held there
    ASSERT_TRUE(held->wait_held(60s));
    // Files made and closed, two notifications each, past the queue's room.
    const int dir = ::open(t.root().c_str(), O_RDONLY | O_DIRECTORY);
    for (std::size_t i = 0; i < queued; ++i) {
      ::close(::openat(dir, ("f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644));
    }
    ::close(dir);
    t.mkdir("late");
    ASSERT_TRUE(held->open(60s));
    const auto got = batches_until(*w, [](const WatchBatch& b) { return b.rescan; });
    EXPECT_TRUE(!got.empty() && got.back().rescan);
    EXPECT_TRUE(heard(*w, t / "late/later.txt"));
  }
  EXPECT_TRUE(held->open(60s));
}

// A placing that is slow but makes steady progress (a large tree on a share)
// is not given up: its bound counts from its last step, not its start, so
// the tree asked after it is placed by the same placer.
TEST(FolderWatcher, ASlowButSteadyPlacingIsNotGivenUp) {
  TempTree outside("watch-slow-staging");
  TempTree t("watch-slow");
  for (int i = 0; i < 25; ++i) outside.mkdir("big/d" + std::to_string(i));
  auto ids = std::make_shared<std::pair<std::mutex, std::set<std::thread::id>>>();
  auto steps = std::make_shared<std::atomic<int>>(0);
  const fs::path root = t.root();
  detail::WatchTuning tuning;
  tuning.look_bound = 2s;  // the whole tree takes more, each step far less
  tuning.before_place = [ids, steps, root](const fs::path& dir) {
    if (dir == root) return;
    {
      std::lock_guard lock(ids->first);
      ids->second.insert(std::this_thread::get_id());
    }
    ++*steps;
    std::this_thread::sleep_for(100ms);
  };
  auto w = detail::watch_folder_tuned(root, kQuiet, tuning);
  ASSERT_TRUE(w) << w.error().message;
  fs::rename(outside / "big", t / "big");
  ASSERT_TRUE(bv::testing::poll_until([&] { return steps->load() > 0; }, std::chrono::steady_clock::now() + 60s));
  t.mkdir("next");
  EXPECT_TRUE(heard(*w, t / "next/inner.txt"));
  EXPECT_TRUE(heard(*w, t / "big/d24/inner.txt"));
  std::lock_guard lock(ids->first);
  EXPECT_EQ(ids->second.size(), 1u);
}

TEST(FolderWatcher, ADriveUnmountedAndMountedAgainIsWatchedAgain) {
  if (!can_mount_privately()) GTEST_SKIP() << "no user namespaces here";
  GTEST_FLAG_SET(death_test_style, "fast");
  struct Case {
    const char* name;
    const char* drive;  // where the drive is mounted, relative to the kept folder
  };
  for (const Case& c : {Case{"the kept folder is the drive", ""}, Case{"a drive below the kept folder", "usb"}}) {
    SCOPED_TRACE(c.name);
    TempTree t("watch-remount");
    const fs::path drive = *c.drive == 0 ? t.root() : t.mkdir(c.drive);
    // In a private mount namespace a tmpfs stands for the drive: unmounting
    // it ends every watch on it, as a drive's removal does.
    EXPECT_EXIT(
        {
          if (!enter_private_mounts()) _exit(2);
          if (::mount("drive", drive.c_str(), "tmpfs", 0, nullptr) != 0) _exit(4);
          auto w = watch_folder(t.root(), kQuiet);
          if (!w) _exit(5);
          // Appends until a batch names the file: a watch placed again may
          // take a tick.
          auto heard = [&](const fs::path& file) {
            const auto end = std::chrono::steady_clock::now() + 60s;
            while (std::chrono::steady_clock::now() < end) {
              append(file, "x");
              const auto got = batches_until(*w, [&](const WatchBatch& b) { return contains(b, file); }, 2s);
              if (!got.empty() && contains(got.back(), file)) return true;
            }
            return false;
          };
          if (!heard(drive / "a.txt")) _exit(6);
          if (::umount(drive.c_str()) != 0) _exit(7);
          if (::mount("drive", drive.c_str(), "tmpfs", 0, nullptr) != 0) _exit(8);
          if (!heard(drive / "b.txt")) _exit(9);
          _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// Drives unmounted below a kept folder, each at a mount point of its own
// (sticks plugged in and out over a day, shares a network change took): what
// each mount point shows now is watched, and the watch holds no thread for
// any of them.
TEST(FolderWatcher, DrivesUnmountedBelowTheFolderHoldNoThreadEach) {
  if (!can_mount_privately()) GTEST_SKIP() << "no user namespaces here";
  GTEST_FLAG_SET(death_test_style, "fast");
  TempTree t("watch-unmounts");
  std::vector<fs::path> drives;
  for (int i = 0; i < 8; ++i) drives.push_back(t.mkdir("usb" + std::to_string(i)));
  EXPECT_EXIT(
      {
        if (!enter_private_mounts()) _exit(2);
        for (const fs::path& d : drives) {
          if (::mount("drive", d.c_str(), "tmpfs", 0, nullptr) != 0) _exit(3);
        }
        auto w = watch_folder(t.root(), kQuiet);
        if (!w) _exit(4);
        // The watch's placer comes with the first tree that appears.
        t.mkdir("first");
        if (!heard(*w, t / "first/a.txt")) _exit(5);
        for (const fs::path& d : drives) {
          if (!heard(*w, d / "a.txt")) _exit(6);
        }
        const std::size_t before = thread_count();
        for (const fs::path& d : drives) {
          if (::umount(d.c_str()) != 0) _exit(7);
        }
        for (const fs::path& d : drives) {
          if (!heard(*w, d / "b.txt")) _exit(8);
        }
        if (!bv::testing::poll_until([&] { return thread_count() <= before; },
                                     std::chrono::steady_clock::now() + 30s)) {
          _exit(9);
        }
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A drive mounted below a kept folder after its watch began (a stick plugged
// in, a share mounted in the home folder) gives no notification of its own:
// its changes are heard all the same.
TEST(FolderWatcher, ADriveMountedBelowTheFolderAfterItsWatchBeganIsWatched) {
  if (!can_mount_privately()) GTEST_SKIP() << "no user namespaces here";
  GTEST_FLAG_SET(death_test_style, "fast");
  for (const char* where : {"usb", "media/my stick"}) {
    SCOPED_TRACE(where);
    TempTree t("watch-mount");
    const fs::path drive = t.mkdir(where);
    EXPECT_EXIT(
        {
          if (!enter_private_mounts()) _exit(2);
          auto w = watch_folder(t.root(), kQuiet);
          if (!w) _exit(3);
          if (!heard(*w, drive / "before.txt")) _exit(4);
          if (::mount("drive", drive.c_str(), "tmpfs", 0, nullptr) != 0) _exit(5);
          if (!heard(*w, drive / "on-the-drive.txt")) _exit(6);
          _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST(WatchHandler, DeliveriesBecomeBatches) {
  auto [sender, receiver] = make_channel<WatchBatch>();
  const WatchHandler h{sender, "/real/folder", "/home/me/link"};

  watcher_handle_events(h, std::vector<DebouncedEvent>{{"", true}});  // the kernel queue overflowed
  auto b = receiver.try_recv();
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->rescan);
  EXPECT_TRUE(b->paths.empty());

  watcher_handle_events(h, std::unexpected(std::vector<WatchError>{WatchError{}}));
  b = receiver.try_recv();
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->rescan);

  watcher_handle_events(h, std::vector<DebouncedEvent>{
                               {"/real/folder/a.txt", false}, {"/real/folderx/b.txt", false}, {"/real/folder", false},
                               {"/elsewhere/c.txt", false}, {"/real/folder/a.txt", false}});
  b = receiver.try_recv();
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->rescan);
  EXPECT_EQ(b->paths, (std::vector<fs::path>{"/home/me/link/a.txt", "/real/folderx/b.txt", "/home/me/link",
                                             "/elsewhere/c.txt", "/home/me/link/a.txt"}));

  watcher_handle_events(h, std::vector<DebouncedEvent>{});
  EXPECT_EQ(receiver.try_recv().error(), RecvError::Empty);
}

TEST(WatchHandler, ABatchForAVanishedReceiverIsDropped) {
  auto [sender, receiver] = make_channel<WatchBatch>();
  { auto gone = std::move(receiver); }
  const WatchHandler h{sender, "/real", "/real"};
  watcher_handle_events(h, std::vector<DebouncedEvent>{{"/real/a", false}});
  EXPECT_FALSE(sender.receiver_alive());
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::folder_index

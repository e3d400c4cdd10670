/*
 * Runs folder walks over real temporary trees and checks which files are listed, in what order and
 * with which hashes, and why the others are skipped. Tests of a single rule build a TempTree, walk
 * it once and compare through file_rels and skip_of. Tests of drives and files that stop answering
 * put a step hook into a WalkBound that blocks in a HeldCall; they must open that call and wait
 * for the thread count to fall before relying on a fresh walk or removing the tree. Others cover
 * pattern matching, hashing a single file, mount points and very deep trees.
 */
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "base/thread.hpp"
#include "folder-index/reach.hpp"
#include "folder-index/walk.hpp"
#include "open_file.hpp"
#include "support/tree.hpp"
#include "test-support/held_call.hpp"
#include "test-support/poll.hpp"
#include "test-support/private_mounts.hpp"
#include "test-support/threads.hpp"

namespace bv::folder_index {
namespace {
namespace BV_UNITY_ID {

namespace fs = std::filesystem;
using testing::TempTree;
using Kind = SkipReason::Kind;

// The SHA-256 digest of zero bytes in lower-case hex, which an empty file must hash to.
constexpr std::string_view kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Keeps the order of the snapshot, so comparing the result with a list checks the walk's order
// along with its choice of files.
std::vector<std::string> file_rels(const FolderSnapshot& s) {
  std::vector<std::string> out;
  for (const auto& f : s.files) out.push_back(f.relative_path);
  return out;
}

// Whether the process comes down to at most `most` live threads within a
// generous deadline (a walk's thread ends a moment after its answer).
bool eventually_threads(std::size_t most) {
  return bv::testing::poll_until([most] { return bv::testing::live_thread_count() <= most; },
                                 std::chrono::steady_clock::now() + std::chrono::seconds(60));
}

// A bounded walk, within a generous deadline; one that does not end opens
// the held step, so the test does not hang.
FolderSnapshot bounded_walk(const fs::path& root, const WalkBound& bound, bv::testing::HeldCall& held) {
  // The future of std::async waits in its destructor for the task to end. A walk that is stuck
  // must therefore be released through held before this function returns, or the return itself
  // would hang.
  auto walked = std::async(std::launch::async, [&] { return walk_folder_root_within(root, {}, {}, bound); });
  const bool ended = walked.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!ended) held.open(std::chrono::seconds(60));
  EXPECT_TRUE(ended);
  // After a timeout the result is not fetched; the caller gets an empty snapshot and the
  // expectation above has already marked the test as failed.
  return ended ? walked.get() : FolderSnapshot{};
}

// Needs the exact full path, not one relative to the root. No value means only that nothing was
// recorded for the path: it may be listed, or absent from the snapshot altogether.
std::optional<SkipReason> skip_of(const FolderSnapshot& s, const fs::path& path) {
  for (const auto& e : s.skipped) {
    if (e.path == path) return e.reason;
  }
  return std::nullopt;
}

TEST(SkipReasonText, MessagesAndCodesOfTheSevenKinds) {
  // The too_large rows show that sizes are cut down to whole units of 1,048,576 bytes: 62,914,560
  // is exactly 60 of them, 52,428,801 is one byte over 50 and still reads 50, and 1,048,575 is one
  // byte short of 1 and reads 0.
  const struct {
    SkipReason reason;
    std::string message;
    std::string code;
  } cases[] = {
      {SkipReason::git_ignored(), "matched a .gitignore/.ignore rule", "git_ignored"},
      {SkipReason::denylisted("node_modules"), "built-in denylist (node_modules)", "denylisted"},
      {SkipReason::binary(), "detected as binary content", "binary"},
      {SkipReason::secret_pattern(".env*"), "matches the secret-file pattern \".env*\"", "secret_pattern"},
      {SkipReason::user_excluded(), "excluded by a user rule", "user_excluded"},
      {SkipReason::unreadable("Permission denied (os error 13)"), "could not be read: Permission denied (os error 13)",
       "unreadable"},
      {SkipReason::too_large(62'914'560), "too large to extract (60 MB)", "too_large"},
      {SkipReason::too_large(52'428'801), "too large to extract (50 MB)", "too_large"},
      {SkipReason::too_large(1'048'575), "too large to extract (0 MB)", "too_large"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reason.message(), c.message);
    EXPECT_EQ(c.reason.code(), c.code);
  }
  // Pins the number behind the enumerator, which the comparisons of text above would not notice
  // changing.
  EXPECT_EQ(static_cast<int>(Kind::TooLarge), 6);
}

TEST(FolderWalk, DenylistedDirectoriesAreRecordedWithNothingBelowThem) {
  TempTree t("deny");
  t.write("node_modules/x.md");
  t.write(".git/HEAD");
  t.write("docs/a.md");
  t.write("src/build/gen.txt");
  const auto s = walk_folder_root(t.root(), {});
  EXPECT_EQ(file_rels(s), std::vector<std::string>{"docs/a.md"});
  ASSERT_EQ(s.skipped.size(), 3u);
  // Skipped entries come in walk order, so .git precedes node_modules and src/build is last. The
  // reason holds just the matched name, build, while the path tells where it was found.
  EXPECT_EQ(s.skipped[0], (SkippedEntry{SkipReason::denylisted(".git"), t / ".git"}));
  EXPECT_EQ(s.skipped[1], (SkippedEntry{SkipReason::denylisted("node_modules"), t / "node_modules"}));
  EXPECT_EQ(s.skipped[2], (SkippedEntry{SkipReason::denylisted("build"), t / "src/build"}));
}

// A directory left alone (a drive there that does not answer) is neither
// entered nor recorded; a file or deeper directory of the same name is not it.
TEST(FolderWalk, DirectoriesLeftAloneAreNotEnteredNorRecorded) {
  TempTree t("left-alone");
  t.write("usb/a.md");
  t.write("usb/deep/b.md");
  t.write("docs/usb/c.md");
  t.write("docs/d.md");
  const std::vector<std::string> left_alone{"usb"};
  const auto s = walk_folder_root(t.root(), {}, left_alone);
  // The list is matched against the path from the root, so docs/usb is walked although its last
  // piece is also usb.
  EXPECT_EQ(file_rels(s), (std::vector<std::string>{"docs/d.md", "docs/usb/c.md"}));
  EXPECT_TRUE(s.skipped.empty());
}

// A drive that stops answering in the middle of a walk: the step that went
// to it never comes back. The drive holding it is given up within the
// bound and the rest of the folder is walked; a step on the root's own
// drive gives the walk up.
TEST(FolderWalk, ABoundedWalkGivesUpADriveThatStopsAnsweringAndWalksTheRest) {
  TempTree t("bounded");
  t.write("top.md");
  t.write("docs/d.md");
  t.write("usb/a.md");
  t.write("usb/deep/b.md");
  t.write("usb/deep/c.md");
  t.write("zz/e.md");
  struct Case {
    const char* name;
    std::string hangs_at;  // the place whose step never comes back
    std::vector<std::string> drives;
    std::vector<std::string> files;
    std::vector<std::string> not_answering;
    bool root_not_answering;
  };
  const std::vector<std::string> rest{"docs/d.md", "top.md", "zz/e.md"};
  // Taken before the first walk, so that the count after each case can be held against a process
  // with no stuck walk in it.
  const std::size_t threads_before = bv::testing::live_thread_count();
  // The second and third cases hang at the same place and differ in what is known of drives. With
  // usb recorded as a drive, the whole of it is given up, even usb/a.md, which sorts before the
  // hang. Without that record only usb/deep is lost and usb/a.md stays. A hang at the root, whose
  // place is the empty string, leaves no files and sets the root flag instead of naming a
  // directory.
  for (const auto& c : {Case{"the drive's own directory", "usb", {"usb"}, rest, {"usb"}, false},
                        Case{"a directory on the drive, met later", "usb/deep", {"usb"}, rest, {"usb"}, false},
                        Case{"a directory of a drive not recorded", "usb/deep", {},
                             {"docs/d.md", "top.md", "usb/a.md", "zz/e.md"}, {"usb/deep"}, false},
                        Case{"the root", "", {"usb"}, {}, {}, true}}) {
    SCOPED_TRACE(c.name);
    // Shared, because the thread of a walk that was given up can still be inside the hook after
    // the call has returned its answer; the hook's own copy keeps the object alive.
    auto held = std::make_shared<bv::testing::HeldCall>();
    WalkBound bound;
    // This short timeout is the bound under test. The 60 seconds further down only keep a walk
    // that ignores it from hanging the whole run.
    bound.timeout = std::chrono::milliseconds(200);
    bound.drives = c.drives;
    bound.step = [held, at = c.hangs_at](std::string_view place) {
      if (place == at) held->pass();
    };
    auto walked = std::async(std::launch::async, [&] { return walk_folder_root_within(t.root(), {}, {}, bound); });
    const bool ended = walked.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // Must come before the assertion: a failed ASSERT returns at once, and the future's destructor
    // would then wait for a walk that nobody releases.
    if (!ended) held->open(std::chrono::seconds(60));
    ASSERT_TRUE(ended);
    const FolderSnapshot s = walked.get();
    EXPECT_EQ(file_rels(s), c.files);
    EXPECT_EQ(s.not_answering, c.not_answering);
    EXPECT_EQ(s.root_not_answering, c.root_not_answering);
    // The step left blocked comes back, and its walk ends before the next
    // case (which would find the drive still stuck) and before the tree goes.
    EXPECT_TRUE(held->open(std::chrono::seconds(60)));
    EXPECT_TRUE(eventually_threads(threads_before));
  }
}

// A drive whose directories answer and whose first file read hangs: the walk
// after the one that gave it up leaves it alone without entering it, so it
// holds no second stuck walk; once the read comes back the drive is walked
// again.
TEST(FolderWalk, ADriveWhoseGivenUpWalkIsStillStuckIsLeftAloneByTheNextWalk) {
  TempTree t("stuck-read");
  t.write("top.md");
  t.write("usb/a.md");
  t.write("usb/deep/b.md");
  t.write("zz/e.md");
  auto held = std::make_shared<bv::testing::HeldCall>();
  // Atomic and shared, since the walk's thread counts the steps while the test's thread reads
  // them, and the hook may outlive one walk.
  auto usb_steps = std::make_shared<std::atomic<int>>(0);
  WalkBound bound;
  bound.timeout = std::chrono::milliseconds(200);
  bound.drives = {"usb"};
  // The drive's own opening and listing come first, then its file's read.
  bound.step = [held, usb_steps](std::string_view place) {
    // The increment runs only for places on the drive, because && stops before it otherwise. Steps
    // 1 and 2 pass, and step 3 and later ones wait until held is opened. Comparing with a trailing
    // slash keeps a sibling such as usb2 from counting.
    if ((place == "usb" || place.starts_with("usb/")) && ++*usb_steps >= 3) held->pass();
  };
  const auto walk = [&] { return bounded_walk(t.root(), bound, *held); };
  const std::size_t threads_before = bv::testing::live_thread_count();
  const std::vector<std::string> rest{"top.md", "zz/e.md"};
  // Both walks must give the same snapshot; only the step count tells them apart, as the second
  // may not touch the drive to reach its answer.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "the walk that meets the hang" : "the next walk");
    const int steps_before = usb_steps->load();
    const FolderSnapshot s = walk();
    EXPECT_EQ(file_rels(s), rest);
    EXPECT_EQ(s.not_answering, std::vector<std::string>{"usb"});
    EXPECT_FALSE(s.root_not_answering);
    if (i == 1) {
      // An unchanged count shows that the drive was passed over, not entered and given up a second
      // time.
      EXPECT_EQ(usb_steps->load(), steps_before);
    }
  }
  // One stuck walk in all, and nothing else left running.
  EXPECT_TRUE(eventually_threads(threads_before + 1));
  ASSERT_TRUE(held->open(std::chrono::seconds(60)));
  // The released walk has to end before the next one starts, or the drive would still count as
  // stuck and be left out again.
  EXPECT_TRUE(eventually_threads(threads_before));
  // With the hang gone, the same bound and hook let the whole tree through, the drive's files
  // included.
  const FolderSnapshot back = walk();
  EXPECT_EQ(file_rels(back), (std::vector<std::string>{"top.md", "usb/a.md", "usb/deep/b.md", "zz/e.md"}));
  EXPECT_TRUE(back.not_answering.empty());
}

// One file whose read never comes back (a FUSE drive that lost that one
// request): the walk that meets it holds its directory for the fresh time;
// once that runs out, each walk passes the file alone over, keeping it for
// the index, and walks the rest of its directory; once the directory has
// answered a walk since, the file is read again, and a read that hangs
// again holds nothing but the file. On the reach state's own clock.
TEST(FolderWalk, AFileWhoseReadIsStuckIsPassedOverAloneOnceItsHoldRunsOut) {
  struct Case {
    const char* name;
    std::string stuck;
    std::vector<std::string> walked_while_held;
    std::vector<std::string> not_answering_while_held;
    bool root_not_answering_while_held;
    std::vector<std::string> walked_after;
  };
  // In the first case the stuck file costs the walk its directory sub, so top.md remains. In the
  // second the file lies in the root itself, so the whole walk is given up and nothing is listed,
  // not even sub. Once the hold has run out, both cases list the same three files.
  for (const Case& c : {Case{"a plain directory", "sub/stuck.md", {"top.md"}, {"sub"}, false,
                             {"sub/a.md", "sub/z.md", "top.md"}},
                        Case{"the root", "stuck.md", {}, {}, true, {"sub/a.md", "sub/z.md", "top.md"}}}) {
    SCOPED_TRACE(c.name);
    ReachTestClock reach(std::chrono::minutes(1));
    // The tag becomes part of a directory name, so the stuck file's path, which may contain a
    // slash, cannot be used for it directly.
    TempTree t(std::string("stuck-file-") + (c.stuck == "stuck.md" ? "root" : "sub"));
    for (const char* file : {"top.md", "sub/a.md", "sub/z.md"}) t.write(file);
    t.write(c.stuck);
    auto held = std::make_shared<bv::testing::HeldCall>();
    auto reads = std::make_shared<std::atomic<int>>(0);
    WalkBound bound;
    bound.timeout = std::chrono::milliseconds(200);
    // Counts a read before blocking in it, so reads tells how often a walk went to the file even
    // when none of those reads has come back.
    bound.step = [held, reads, stuck = c.stuck](std::string_view place) {
      if (place != stuck) return;
      ++*reads;
      held->pass();
    };
    const std::size_t threads_before = bv::testing::live_thread_count();
    const auto walk = [&] { return bounded_walk(t.root(), bound, *held); };
    // The directory whose reach is expected to change: the one that holds the stuck file, which is
    // the root in the second case.
    const fs::path dir = c.stuck == "stuck.md" ? t.root() : t.root() / "sub";

    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i == 0 ? "the walk that meets it" : "a walk while it holds");
      const FolderSnapshot s = walk();
      EXPECT_EQ(file_rels(s), c.walked_while_held);
      EXPECT_EQ(s.not_answering, c.not_answering_while_held);
      EXPECT_EQ(s.root_not_answering, c.root_not_answering_while_held);
      // Still 1 on the second pass: while the hold lasts, the walk does not go to the file again.
      EXPECT_EQ(reads->load(), 1);
      EXPECT_EQ(reach_of(dir).reach, Reach::NotAnswering);
    }

    // Moves one second past the fresh time, so the hold runs out without any real waiting.
    reach.clock.advance(reach.fresh + std::chrono::seconds(1));
    {
      SCOPED_TRACE("once the hold runs out");
      const FolderSnapshot s = walk();
      EXPECT_EQ(file_rels(s), c.walked_after);
      EXPECT_EQ(s.stuck_files, std::vector<std::string>{c.stuck});
      EXPECT_TRUE(s.not_answering.empty());
      EXPECT_FALSE(s.root_not_answering);
      // The file was reported as stuck without being read again, which is what lets the rest of
      // its directory be walked.
      EXPECT_EQ(reads->load(), 1);
    }
    // The walk just made got an answer from the directory. Moving the clock puts the next walk
    // after that answer, which is the condition for trying the file again.
    reach.clock.advance(std::chrono::seconds(1));
    {
      SCOPED_TRACE("after its directory answered a walk");
      const FolderSnapshot s = walk();
      EXPECT_EQ(file_rels(s), c.walked_after);
      EXPECT_EQ(s.stuck_files, std::vector<std::string>{c.stuck});
      EXPECT_FALSE(s.root_not_answering);
      // The second read was tried and hangs too, but this time the cost is the file alone: its
      // neighbours are listed and the directory stays in reach.
      EXPECT_EQ(reads->load(), 2);
      EXPECT_TRUE(reach_of(dir).in_reach());
    }
    {
      SCOPED_TRACE("the walk right after");
      const FolderSnapshot s = walk();
      EXPECT_EQ(file_rels(s), c.walked_after);
      // The clock has not moved since the last walk, so no third read is started.
      EXPECT_EQ(reads->load(), 2);
    }

    // Two reads are blocked by now, and opening the call releases both. The thread count returns
    // to its starting value only when both walks have ended.
    ASSERT_TRUE(held->open(std::chrono::seconds(60)));
    EXPECT_TRUE(eventually_threads(threads_before));
    reach.clock.advance(std::chrono::seconds(1));
    const FolderSnapshot back = walk();
    // The stuck file is appended at the end, whereas the walk lists it at its place in name order,
    // for example between sub/a.md and sub/z.md. Both lists are sorted so that only their contents
    // count.
    std::vector<std::string> every = c.walked_after;
    every.push_back(c.stuck);
    std::sort(every.begin(), every.end());
    std::vector<std::string> got = file_rels(back);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, every);
    EXPECT_TRUE(back.stuck_files.empty());
  }
}

TEST(FolderWalk, NameListsAndTheBinaryTestAroundByte8000) {
  TempTree t("names");
  // Three contents set the edge of the binary test, which looks at the first 8,000 bytes: a NUL at
  // index 50 or 7,999 makes a file binary, while one at index 8,000 lies just outside and does
  // not.
  std::string nul_early(100, 'a');
  nul_early[50] = '\0';
  std::string nul_last_tested(8000, 'a');
  nul_last_tested[7999] = '\0';
  std::string nul_after(9000, 'a');
  nul_after[8000] = '\0';
  // Denylist names are matched with case, so cargo.lock is listed and Cargo.lock is not. A star
  // may stand for nothing, so .pem matches *.pem, but key has no dot and does not match *.key. The
  // pdf, PNG and xlsx rows are listed in spite of an early NUL, and PNG shows that their endings
  // are taken without regard to case; noext has no ending to excuse it.
  const struct {
    std::string name;
    std::string bytes;
    std::optional<SkipReason> reason;  // none: listed
  } cases[] = {
      {"package-lock.json", "{}", SkipReason::denylisted("package-lock.json")},
      {"Cargo.lock", "x", SkipReason::denylisted("Cargo.lock")},
      {"cargo.lock", "x", std::nullopt},
      {"app.min.js", "x", SkipReason::denylisted("*.min.js")},
      {"site.min.css", "x", SkipReason::denylisted("*.min.css")},
      {"vendor.bundle.js", "x", SkipReason::denylisted("*.bundle.js")},
      {".env.local", "K=V", SkipReason::secret_pattern(".env*")},
      {".envrc", "K=V", SkipReason::secret_pattern(".env*")},
      {"id_ed25519.pub", "ssh-ed25519", SkipReason::secret_pattern("id_ed25519*")},
      {"id_rsa", "key", SkipReason::secret_pattern("id_rsa*")},
      {"server.key", "key", SkipReason::secret_pattern("*.key")},
      {"cert.pem", "pem", SkipReason::secret_pattern("*.pem")},
      {"store.p12", "p12", SkipReason::secret_pattern("*.p12")},
      {".pem", "pem", SkipReason::secret_pattern("*.pem")},
      {"key", "k", std::nullopt},
      {"data.bin", nul_early, SkipReason::binary()},
      {"noext", nul_early, SkipReason::binary()},
      {"edge.txt", nul_last_tested, SkipReason::binary()},
      {"late.txt", nul_after, std::nullopt},
      {"report.pdf", nul_early, std::nullopt},
      {"photo.PNG", nul_early, std::nullopt},
      {"sheet.xlsx", nul_early, std::nullopt},
      // The binary test comes before the secret names.
      {"blob.key", nul_early, SkipReason::binary()},
  };
  // All cases share one directory, so each name must be unique, and the two spellings of
  // Cargo.lock need a file system that tells case apart.
  for (const auto& c : cases) t.write(c.name, c.bytes);
  const auto s = walk_folder_root(t.root(), {});
  for (const auto& c : cases) {
    EXPECT_EQ(skip_of(s, t / c.name), c.reason) << c.name;
  }
  // A file missing from the snapshot would also give no skip reason and pass the loop for a case
  // that expects none. The total rules that out: each case must be either listed or skipped.
  EXPECT_EQ(s.files.size() + s.skipped.size(), std::size(cases));
}

TEST(FolderWalk, SizeLimitIsInclusiveAndLargerFilesAreNeverRead) {
  TempTree t("size");
  // Past its first 8,000 bytes the file is a hole that reads as NULs, beyond the reach of the
  // binary test, so size alone decides here.
  t.sized("exact.log", kWalkSizeLimit);
  t.sized("over.log", kWalkSizeLimit + 1);
  // 60 shifted left by 20 is 62,914,560 bytes, which the message below gives as 60 MB.
  t.sized("big.log", 60ull << 20);
  const auto s = walk_folder_root(t.root(), {});
  ASSERT_EQ(s.files.size(), 1u);
  EXPECT_EQ(s.files[0].relative_path, "exact.log");
  EXPECT_EQ(s.files[0].size, kWalkSizeLimit);
  EXPECT_EQ(skip_of(s, t / "over.log"), SkipReason::too_large(kWalkSizeLimit + 1));
  const auto big = skip_of(s, t / "big.log");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->message(), "too large to extract (60 MB)");
}

TEST(FolderWalk, LinksAndSpecialFilesAreLeftOutUnopened) {
  TempTree t("special");
  t.write("doc.md");
  t.symlink("doc.md", "link.md");
  // Following this link would lead back into the root without end. The next one points at itself
  // and cannot be resolved at all, and the one after has no target.
  t.symlink(t.root().string(), "up");
  t.symlink("loop", "loop");
  t.symlink("missing", "dangling");
  t.fifo("pipe.txt");
  t.socket("sock.txt");
  const auto s = walk_folder_root(t.root(), {});
  EXPECT_EQ(file_rels(s), std::vector<std::string>{"doc.md"});
  // One reason covers them all, whatever a link points to: link.md is refused although doc.md is
  // an ordinary file.
  const SkipReason not_regular = SkipReason::unreadable(std::string(kNotRegularFileMessage));
  for (const char* name : {"link.md", "up", "loop", "dangling", "pipe.txt", "sock.txt"}) {
    EXPECT_EQ(skip_of(s, t / name), not_regular) << name;
  }
}

TEST(FolderWalk, UserRulesLastMatchWinsAndIncludeOverridesTheBundleList) {
  TempTree t("rules");
  t.write("docs/a.md");
  t.write("notes/b.md");
  t.write("app.min.js");
  t.write("keep.txt");
  // docs/a.md matches the first two rules and the later include wins, while notes/b.md matches the
  // exclude alone. app.min.js would fall to the built-in *.min.js entry without its include.
  // keep.txt matches no rule and is listed, so having include rules does not shut out other files.
  const std::vector<WalkRule> rules = {
      {WalkRule::Kind::Exclude, "**/*.md"},
      {WalkRule::Kind::Include, "docs/*.md"},
      {WalkRule::Kind::Include, "app.min.js"},
  };
  const auto s = walk_folder_root(t.root(), rules);
  EXPECT_EQ(file_rels(s), (std::vector<std::string>{"app.min.js", "docs/a.md", "keep.txt"}));
  EXPECT_EQ(skip_of(s, t / "notes/b.md"), SkipReason::user_excluded());
}

TEST(WalkRules, PiecesStarsAndDoubleStars) {
  const struct {
    std::string_view pattern, path;
    bool match;
  } cases[] = {
      {"docs/*.md", "docs/a.md", true},      {"docs/*.md", "docs/x/a.md", false},
      {"docs/*.md", "docs", false},          {"**/*.md", "a.md", true},
      {"**/*.md", "x/y/a.md", true},         {"**", "anything/at/all", true},
      {"docs/**", "docs", true},             {"docs/**", "docs/a/b", true},
      {"a/**/b", "a/b", true},               {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/x/y/c", false},          {"*.md", "x/a.md", false},
      {"a*a", "a", false},                   {"a*a", "aa", true},
      {"*x*", "ax", false},                  {"*x*", "ax*", true},
      {"Docs/*.md", "docs/a.md", false},     {"a//b", "a//b", true},
      {"a/", "a", false},                    {"a/", "a/", true},
      {"**/**/**/**/**/**/**/**/**/**/z", std::string_view("a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/y"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(walk_rule_matches(c.pattern, c.path), c.match) << c.pattern << " " << c.path;
}

TEST(FolderWalk, OrderFollowsNameBytesDepthFirst) {
  TempTree t("order");
  for (const char* rel : {"a.txt", "a/b.txt", "B.txt", "a/a/z.txt", "a-b.txt", "\xc3\xa9.txt"}) t.write(rel);
  const auto s = walk_folder_root(t.root(), {});
  // Names are compared byte by byte at each level: B (0x42) sorts before a (0x61), and 0xc3 comes
  // last. The directory a goes by its bare name, so it precedes a-b.txt and a.txt. Comparing whole
  // paths would put it after both, since the slash (0x2f) is greater than the hyphen (0x2d) and
  // the dot (0x2e).
  EXPECT_EQ(file_rels(s), (std::vector<std::string>{"B.txt", "a/a/z.txt", "a/b.txt", "a-b.txt", "a.txt",
                                                    "\xc3\xa9.txt"}));
  for (const auto& f : s.files) EXPECT_EQ(f.path, t / f.relative_path);
}

TEST(FolderWalk, EmptyFileAndContentHashes) {
  TempTree t("hash");
  t.write("empty.txt", "");
  t.write("abc.txt", "abc");
  const auto s = walk_folder_root(t.root(), {});
  ASSERT_EQ(s.files.size(), 2u);
  EXPECT_EQ(s.files[0].relative_path, "abc.txt");
  // The published SHA-256 test value for the input abc, so the hash is checked against a fixed
  // digest and not against the code's own helper.
  EXPECT_EQ(s.files[0].content_hash, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(s.files[0].size, 3u);
  EXPECT_EQ(s.files[1].size, 0u);
  EXPECT_EQ(s.files[1].content_hash, kEmptySha);
  // Other tests take sha256_hex as their expected value, so it is tied to a known digest here.
  EXPECT_EQ(sha256_hex(""), kEmptySha);
}

TEST(FolderWalk, NamesThatAreNotUtf8AreUnreadable) {
  TempTree t("utf8");
  t.write("bad\xff.txt");
  t.write("dir\xfe/inner.txt");
  t.write("good.txt");
  const auto s = walk_folder_root(t.root(), {});
  EXPECT_EQ(file_rels(s), std::vector<std::string>{"good.txt"});
  // The bytes 0xff and 0xfe do not occur in valid UTF-8. For a directory with such a name the
  // entry is the directory itself, and inner.txt below it is not listed.
  const SkipReason invalid = SkipReason::unreadable(std::string(kInvalidNameMessage));
  EXPECT_EQ(skip_of(s, t / "bad\xff.txt"), invalid);
  EXPECT_EQ(skip_of(s, t / "dir\xfe"), invalid);
  EXPECT_EQ(invalid.message(), "could not be read: the file name is not valid UTF-8");
}

TEST(FolderWalk, MissingRootIsOneUnreadableEntry) {
  const fs::path root = "/nonexistent-bv-folder-root";
  const auto s = walk_folder_root(root, {});
  EXPECT_TRUE(s.files.empty());
  // The entry carries the root's own path, which lets a caller tell a missing folder from an empty
  // one: both have no files, but only the missing one has this entry.
  ASSERT_EQ(s.skipped.size(), 1u);
  EXPECT_EQ(s.skipped[0], (SkippedEntry{SkipReason::unreadable("No such file or directory (os error 2)"), root}));
}

TEST(FileHash, SwappedForALinkOrAPipeIsNotARegularFile) {
  TempTree t("swap");
  t.write("real.txt", "real");
  t.symlink("real.txt", "was-file.txt");
  t.fifo("was-too.txt");
  const SkipReason not_regular = SkipReason::unreadable(std::string(kNotRegularFileMessage));
  // Stands for a file replaced between being listed and being hashed. The link is refused even
  // though its target is a regular file that would hash without trouble.
  EXPECT_EQ(walk_hash_file(t / "was-file.txt", "was-file.txt").error(), not_regular);
  EXPECT_EQ(walk_hash_file(t / "was-too.txt", "was-too.txt").error(), not_regular);  // returns, never blocks
  const auto real = walk_hash_file(t / "real.txt", "real.txt");
  ASSERT_TRUE(real);
  EXPECT_EQ(real->content_hash, sha256_hex("real"));
  EXPECT_EQ(walk_hash_file(t / "gone.txt", "gone.txt").error(),
            SkipReason::unreadable("No such file or directory (os error 2)"));
}

TEST(FileHash, AFileThatGrowsWhileReadStopsAtTheLimit) {
  TempTree t("grow");
  t.sized("grow.log", 1 << 20);
  // The file is opened by its name relative to this descriptor, so the directory has to be open
  // first; Fd holds it until the test ends.
  const Fd dir(::open(t.root().c_str(), O_RDONLY | O_DIRECTORY));
  auto file = detail::OpenFile::open(dir.get(), "grow.log");
  ASSERT_TRUE(file);
  // Grows after it was opened at 1 MiB: the read stops one byte past the limit.
  fs::resize_file(t / "grow.log", kWalkSizeLimit + (8 << 20));
  const auto r = file->hash(t / "grow.log", "grow.log");
  ASSERT_FALSE(r);
  // The error gives the size after growing, the limit plus 8 MiB, and neither the 1 MiB seen at
  // opening nor the number of bytes read.
  EXPECT_EQ(r.error(), SkipReason::too_large(kWalkSizeLimit + (8 << 20)));
}

// Drives (tmpfs, in a private mount namespace) mounted below the root and one
// inside another: the walk names where each one is, and none once unmounted.
TEST(FolderWalk, NamesTheDirectoriesWhereADriveIsMounted) {
  if (!bv::testing::can_mount_privately()) GTEST_SKIP() << "no user namespaces here";
  // The fast style forks and runs the statement straight away, so the child works on the tree
  // already built here instead of starting the test over.
  GTEST_FLAG_SET(death_test_style, "fast");
  TempTree t("walk-mounts");
  t.write("a.txt");
  const fs::path usb = t.mkdir("sub/usb");
  t.mkdir("other");
  auto walked = [&] { return walk_folder_root(t.root(), {}).mount_points; };
  // Each failing step has its own exit code from 2 to 7, so the code seen by the parent tells
  // which step went wrong: 5 is a wrong list of mounts, and 7 is a mount still named after
  // unmounting.
  auto in_namespace = [&]() -> int {
    if (!bv::testing::enter_private_mounts()) return 2;
    if (::mount("drive", usb.c_str(), "tmpfs", 0, nullptr) != 0) return 3;
    // Has to follow the first mount, which hides whatever lay in the directory before; a folder
    // made earlier would not be visible inside the drive.
    fs::create_directories(usb / "inner");
    if (::mount("inner", (usb / "inner").c_str(), "tmpfs", 0, nullptr) != 0) return 4;
    std::ofstream(usb / "inner" / "b.txt") << "b";
    if (walked() != std::vector<std::string>{"sub/usb", "sub/usb/inner"}) return 5;
    // The inner drive goes first, because a mount with another one inside it is busy and cannot be
    // unmounted.
    if (::umount((usb / "inner").c_str()) != 0 || ::umount(usb.c_str()) != 0) return 6;
    return walked().empty() ? 0 : 7;
  };
  // Runs in a child process, so the private mount namespace does not become that of the test
  // program. _exit ends the child without running exit handlers it inherited.
  EXPECT_EXIT(_exit(in_namespace()), ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(walked().empty());
}

TEST(FolderWalk, TenThousandLevelsWalkOnASmallStack) {
  TempTree t("deep");
  constexpr int kDepth = 10'000;
  int fd = ::open(t.root().c_str(), O_RDONLY | O_DIRECTORY);
  // The levels are made one by one through descriptors, since the full path would be about 20,000
  // bytes, more than the system accepts in one call. Each parent is closed once its child is open,
  // so the depth does not use up descriptors.
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
  }
  const int file = ::openat(fd, "a.txt", O_WRONLY | O_CREAT, 0644);
  (void)!::write(file, "x", 1);
  ::close(file);
  ::close(fd);
  FolderSnapshot s;
  // 256 KiB over 10,000 levels leaves about 26 bytes a level, too little for a call frame each, so
  // a walk that recursed once per level would overflow this stack.
  ASSERT_TRUE(run_on_thread_with_stack("deep-walk", 256 * 1024, [&] { s = walk_folder_root(t.root(), {}); }));
  ASSERT_EQ(s.files.size(), 1u);
  EXPECT_TRUE(s.skipped.empty());
  // Each level adds two bytes, d and a slash, and a.txt adds five: 20,005 in all. This shows that
  // the relative path is kept whole at a length the system would not take as a path.
  EXPECT_EQ(s.files.back().relative_path.size(), static_cast<std::size_t>(kDepth) * 2 + 5);
  EXPECT_EQ(s.files.back().content_hash, sha256_hex("x"));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::folder_index

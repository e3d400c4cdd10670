// The one reach state of kept folders' paths: the newest look's answer, the
// work that hangs on a path, and what readers below a root see. Paths are
// below a place no test makes, each test's own, since the state lives as
// long as the process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "folder-index/reach.hpp"
#include "test-support/poll.hpp"

namespace bv::folder_index {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

fs::path test_root(const char* name) {
  return fs::path("/nonexistent-reach-test") / std::to_string(::getpid()) / name / "root";
}

TEST(ReachState, TheNewestLooksAnswerIsThePathsReachAndEachChangeHasANewEpoch) {
  const fs::path root = test_root("newest");
  EXPECT_EQ(reach_of(root), PathReach{});
  EXPECT_TRUE(reach_of(root).in_reach());
  const Instant t0 = std::chrono::steady_clock::now();
  reach_tell(root, Reach::Here, t0 + 1s);
  const PathReach here = reach_of(root);
  EXPECT_EQ(here.reach, Reach::Here);
  EXPECT_NE(here.epoch, 0U);
  // A look that began before the one told is older news.
  reach_tell(root, Reach::Away, t0);
  EXPECT_EQ(reach_of(root), here);
  reach_tell(root, Reach::Away, t0 + 2s);
  const PathReach away = reach_of(root);
  EXPECT_EQ(away.reach, Reach::Away);
  EXPECT_FALSE(away.in_reach());
  EXPECT_NE(away.epoch, here.epoch);
  // The same answer again keeps the epoch: nothing changed.
  reach_tell(root, Reach::Away, t0 + 3s);
  EXPECT_EQ(reach_of(root).epoch, away.epoch);
  // A trailing separator names the same path.
  EXPECT_EQ(reach_of(root.string() + "/").reach, Reach::Away);
}

// A read (or a walk) given up on a drive holds it not answering, whatever
// its looks say, until the read's thread ends; the root and the folder's
// other drives are not held, and a later read there is not let through.
TEST(ReachState, WorkThatHangsOnADriveHoldsThatDriveAloneUntilItEnds) {
  const fs::path root = test_root("held");
  const fs::path usb = root / "usb";
  const Instant now = std::chrono::steady_clock::now();
  reach_tell(root, Reach::Here, now);
  reach_tell(usb, Reach::Here, now);
  reach_tell(root / "backup", Reach::Here, now);
  const ReachWorkHandle read = reach_work_begin(usb, WorkKind::Read);
  // Out but not given up: busy, not hung.
  EXPECT_EQ(reach_of(usb).reach, Reach::Here);
  EXPECT_TRUE(reach_may_try(usb));
  reach_work_hung(usb, read);
  EXPECT_EQ(reach_of(usb).reach, Reach::NotAnswering);
  EXPECT_FALSE(reach_may_try(usb));
  EXPECT_EQ(reach_hung_below(root), std::vector<std::string>{"usb"});
  EXPECT_TRUE(reach_may_try(root));
  EXPECT_EQ(reach_of(root).reach, Reach::Here);
  EXPECT_EQ(reach_of(root / "backup").reach, Reach::Here);
  // Its looks answering changes nothing while it hangs.
  reach_tell(usb, Reach::Here, std::chrono::steady_clock::now());
  EXPECT_EQ(reach_of(usb).reach, Reach::NotAnswering);
  const std::uint64_t hung = reach_of(usb).epoch;
  reach_work_end(usb, read);
  EXPECT_EQ(reach_of(usb).reach, Reach::Here);
  EXPECT_NE(reach_of(usb).epoch, hung);
  EXPECT_TRUE(reach_may_try(usb));
  EXPECT_TRUE(reach_hung_below(root).empty());
}

// Work that hangs for good holds its thread, not the path: past the fresh
// time the path is tried again, and once two hang there the oldest is
// written off; a try that comes back has the path answer again.
TEST(ReachState, WorkHungPastTheFreshTimeLetsThePathBeTriedAgain) {
  struct Restore {
    ~Restore() { set_fresh_look_after(std::chrono::minutes(1)); }
  } restore;
  // Long while the path is asked within it, so a busy machine's pause
  // cannot pass it; short while the test waits for it to pass.
  const auto fresh_time = [](bool passing) { set_fresh_look_after(passing ? std::chrono::nanoseconds(50ms) : 1h); };
  const fs::path drive = test_root("fresh") / "share";
  reach_tell(drive, Reach::Here, std::chrono::steady_clock::now());
  const ReachWorkHandle first = reach_work_begin(drive, WorkKind::Walk);
  reach_work_hung(drive, first);
  fresh_time(false);
  EXPECT_FALSE(reach_may_try(drive));
  fresh_time(true);
  ASSERT_TRUE(bv::testing::poll_until([&] { return reach_may_try(drive); }, std::chrono::steady_clock::now() + 60s));
  const ReachWorkHandle second = reach_work_begin(drive, WorkKind::Read);
  reach_work_hung(drive, second);
  fresh_time(false);
  EXPECT_FALSE(reach_may_try(drive));
  fresh_time(true);
  ASSERT_TRUE(bv::testing::poll_until([&] { return reach_may_try(drive); }, std::chrono::steady_clock::now() + 60s));
  const ReachWorkHandle third = reach_work_begin(drive, WorkKind::Read);
  // The second still hangs there, past its fresh time: it no longer holds
  // the path for those who read its reach.
  EXPECT_EQ(reach_of(drive).reach, Reach::Here);
  reach_work_end(drive, third);
  EXPECT_EQ(reach_of(drive).reach, Reach::Here);
  reach_work_end(drive, first);
  reach_work_end(drive, second);
  EXPECT_EQ(reach_of(drive).reach, Reach::Here);
}

// Each hang written off at a path doubles the time the next hang there holds
// it; once the path answers, a later hang holds it the plain time again. With
// a second's fresh time, six doublings would hold the path past the wait.
TEST(ReachState, APathThatAnsweredAgainIsHeldThePlainTimeByItsNextHang) {
  struct Restore {
    ~Restore() { set_fresh_look_after(std::chrono::minutes(1)); }
  } restore;
  const fs::path drive = test_root("answered") / "share";
  reach_tell(drive, Reach::Here, std::chrono::steady_clock::now());
  std::vector<ReachWorkHandle> hung;
  set_fresh_look_after(20ms);
  // Two hangs out at once past the fresh time: the older is written off.
  for (int k = 0; k < 7; ++k) {
    hung.push_back(reach_work_begin(drive, WorkKind::Read));
    reach_work_hung(drive, hung.back());
    ASSERT_TRUE(bv::testing::poll_until([&] { return reach_may_try(drive); }, std::chrono::steady_clock::now() + 60s))
        << k;
  }
  const ReachWorkHandle answered = reach_work_begin(drive, WorkKind::Read);
  reach_work_end(drive, answered);
  EXPECT_EQ(reach_of(drive).reach, Reach::Here);

  set_fresh_look_after(1s);
  hung.push_back(reach_work_begin(drive, WorkKind::Read));
  reach_work_hung(drive, hung.back());
  EXPECT_EQ(reach_of(drive).reach, Reach::NotAnswering);
  EXPECT_TRUE(bv::testing::poll_until([&] { return reach_may_try(drive); }, std::chrono::steady_clock::now() + 30s));
  for (const ReachWorkHandle& w : hung) reach_work_end(drive, w);
}

// What every reader asks of a path at one moment.
struct Seen {
  Reach reach;
  bool may_try;
  std::vector<std::string> held_below;
  bool operator==(const Seen&) const = default;
  friend void PrintTo(const Seen& s, std::ostream* os) {
    *os << "reach " << static_cast<int>(s.reach) << (s.may_try ? ", may try" : ", may not try") << ", held below:";
    for (const auto& p : s.held_below) *os << " '" << p << "'";
  }
};
Seen seen(const fs::path& root, const fs::path& path) {
  const Seen out{reach_of(path).reach, false, reach_hung_below(root)};
  return Seen{out.reach, reach_may_try(path), out.held_below};
}

// A read that never comes back holds its path for the fresh time and no
// longer: at every moment the reach, the leave to try and the paths held
// below the root agree, and past the fresh time the path is what its look
// said, with a new epoch, while the read is still out. The file it reads is
// stuck until that read ends or another read that began after it hung
// answers, and a later hang holds the path the plain fresh time again.
TEST(ReachState, HungWorkHoldsItsPathForTheFreshTimeThenEveryReaderTriesAgain) {
  ReachTestClock own(1min);
  const fs::path root = test_root("recovers");
  const fs::path usb = root / "usb";
  reach_tell(root, Reach::Here, own.clock.now());
  reach_tell(usb, Reach::Here, own.clock.now());
  const ReachWorkHandle stuck = reach_work_begin(usb, WorkKind::Read, "usb/stuck.md");
  reach_work_hung(usb, stuck);
  const std::uint64_t held_epoch = reach_of(usb).epoch;
  const Seen held{Reach::NotAnswering, false, {"usb"}};
  const Seen free{Reach::Here, true, {}};
  struct Moment {
    std::chrono::seconds after;  // since the hang
    Seen usb;
  };
  std::chrono::seconds now{0};
  for (const Moment& m : {Moment{0s, held}, Moment{59s, held}, Moment{60s, free}, Moment{200s, free}}) {
    SCOPED_TRACE(m.after.count());
    own.clock.advance(m.after - now);
    now = m.after;
    EXPECT_EQ(seen(root, usb), m.usb);
    // The root, on a drive of its own, answers all along.
    EXPECT_EQ(reach_of(root).reach, Reach::Here);
    EXPECT_TRUE(reach_may_try(root));
  }
  EXPECT_NE(reach_of(usb).epoch, held_epoch);
  EXPECT_TRUE(reach_item_stuck(usb, "usb/stuck.md"));
  EXPECT_FALSE(reach_item_stuck(usb, "usb/other.md"));
  EXPECT_EQ(reach_out_below(root), std::vector<std::string>{"usb"});

  const ReachWorkHandle other = reach_work_begin(usb, WorkKind::Read, "usb/other.md");
  reach_work_end(usb, other);
  EXPECT_FALSE(reach_item_stuck(usb, "usb/stuck.md"));
  const ReachWorkHandle again = reach_work_begin(usb, WorkKind::Read, "usb/third.md");
  reach_work_hung(usb, again);
  EXPECT_EQ(seen(root, usb), held);
  own.clock.advance(own.fresh);
  EXPECT_EQ(seen(root, usb), free);

  // The stuck read comes back: what was passed over behind it is tried
  // again, though the path's reach did not change.
  const std::uint64_t before = reach_of(usb).epoch;
  reach_work_end(usb, stuck);
  EXPECT_FALSE(reach_item_stuck(usb, "usb/stuck.md"));
  EXPECT_EQ(reach_of(usb).reach, Reach::Here);
  EXPECT_NE(reach_of(usb).epoch, before);
  reach_work_end(usb, again);
  EXPECT_TRUE(reach_out_below(root).empty());
}

// Work that came back whole through a path (a walk) tells it: what hung
// there before that work began no longer holds it, while what hung after
// still does; the stuck item is tried again, since the path answered
// after it hung, while one that hung after the walk began stays stuck.
TEST(ReachState, WorkThatCameBackWholeClearsWhatHungBeforeIt) {
  ReachTestClock own(1min);
  const fs::path root = test_root("answered-walk");
  reach_tell(root, Reach::Here, own.clock.now());
  const ReachWorkHandle before = reach_work_begin(root, WorkKind::Read, "stuck.md");
  reach_work_hung(root, before);
  own.clock.advance(1s);
  const Instant walk_began = reach_now();
  own.clock.advance(1s);
  reach_answered(root, walk_began);
  EXPECT_EQ(reach_of(root).reach, Reach::Here);
  EXPECT_TRUE(reach_may_try(root));
  EXPECT_FALSE(reach_item_stuck(root, "stuck.md"));

  const ReachWorkHandle after = reach_work_begin(root, WorkKind::Read, "late.md");
  reach_work_hung(root, after);
  reach_answered(root, walk_began);
  EXPECT_EQ(reach_of(root).reach, Reach::NotAnswering);
  EXPECT_TRUE(reach_item_stuck(root, "late.md"));
  reach_work_end(root, before);
  reach_work_end(root, after);
  EXPECT_EQ(reach_of(root).reach, Reach::Here);
}

// A drive whose every read hangs while its walks come back whole, as a
// files-on-demand drive whose fetches stick: each walk that answers writes
// off what hung before it, yet the run writes off no more threads than its
// bound, after which the drive's two hung reads hold it.
TEST(ReachState, ADriveWhoseReadsAllHangWhileItsWalksAnswerCostsABoundedNumberOfThreads) {
  ReachTestClock own(1min);
  const fs::path drive = test_root("reads-hang");
  reach_tell(drive, Reach::Here, own.clock.now());
  std::vector<ReachWorkHandle> out;
  constexpr int kWorkPerPath = 2;
  for (int i = 0; i < 4 * kMostWrittenOff && reach_may_try(drive); ++i) {
    const ReachWorkHandle work = reach_work_begin(drive, WorkKind::Read, "file-" + std::to_string(i));
    reach_work_hung(drive, work);
    out.push_back(work);
    own.clock.advance(own.fresh + 1s);
    reach_answered(drive, reach_now());
  }
  EXPECT_LE(out.size(), static_cast<std::size_t>(kMostWrittenOff + kWorkPerPath));
  for (const ReachWorkHandle& work : out) reach_work_end(drive, work);
  EXPECT_TRUE(reach_may_try(drive));
}

// A read of one file that never comes back, on a share unmounted lazily and
// mounted again at the same place (or a FUSE drive that lost that one
// request): the file stays passed over until the drive answers a look that
// began after the hang, and is then tried again, once. A try that hangs
// again holds nothing but the file, and keeps it passed over until that try
// ends; one that answers has it back.
TEST(ReachState, AStuckItemIsTriedAgainOnceItsPathHasAnsweredSinceItHung) {
  ReachTestClock own(1min);
  const fs::path share = test_root("remounted") / "share";
  const std::string file = "share/a.md";
  reach_tell(share, Reach::Here, own.clock.now());
  const ReachWorkHandle stuck = reach_work_begin(share, WorkKind::Read, file);
  reach_work_hung(share, stuck);
  own.clock.advance(own.fresh + 1s);
  EXPECT_TRUE(reach_may_try(share));
  EXPECT_TRUE(reach_item_stuck(share, file)) << "nothing answered since it hung";

  const auto answers_a_look = [&] {
    own.clock.advance(1s);
    const std::uint64_t before = reach_of(share).epoch;
    reach_tell(share, Reach::Here, reach_now());
    // Those who passed it over at the old epoch ask again.
    EXPECT_NE(reach_of(share).epoch, before);
  };
  answers_a_look();
  EXPECT_FALSE(reach_item_stuck(share, file));
  const ReachWorkHandle hangs_again = reach_work_begin(share, WorkKind::Read, file);
  reach_work_hung(share, hangs_again);
  EXPECT_EQ(seen(share.parent_path(), share), (Seen{Reach::Here, true, {}}));
  EXPECT_TRUE(reach_item_stuck(share, file));

  answers_a_look();
  EXPECT_TRUE(reach_item_stuck(share, file)) << "its try again is still out";
  reach_work_end(share, hangs_again);
  EXPECT_FALSE(reach_item_stuck(share, file));
  const ReachWorkHandle answers = reach_work_begin(share, WorkKind::Read, file);
  reach_work_end(share, answers);
  EXPECT_FALSE(reach_item_stuck(share, file));
  EXPECT_EQ(reach_of(share).reach, Reach::Here);
  reach_work_end(share, stuck);
  EXPECT_TRUE(reach_out_below(share).empty());
}

// A file stuck for good on a drive that answers everything else, as a
// files-on-demand drive whose fetch of it is stuck: however often the drive
// answers, it is tried again one try at a time, none holds the drive
// again, and it leaves the run's write-offs to the other drives: one whose
// two reads hang is still tried again past the fresh time.
TEST(ReachState, AnItemStuckForGoodCostsABoundedNumberOfThreadsHoweverOftenItsPathAnswers) {
  ReachTestClock own(1min);
  const fs::path drive = test_root("item-hangs");
  const fs::path elsewhere = test_root("item-hangs-elsewhere");
  const std::string file = "stuck.md";
  reach_tell(drive, Reach::Here, own.clock.now());
  std::vector<ReachWorkHandle> out{reach_work_begin(drive, WorkKind::Read, file)};
  reach_work_hung(drive, out.back());
  own.clock.advance(own.fresh + 1s);
  for (int i = 0; i < 4 * kMostWrittenOff; ++i) {
    SCOPED_TRACE(i);
    if (!reach_item_stuck(drive, file)) {
      out.push_back(reach_work_begin(drive, WorkKind::Read, file));
      reach_work_hung(drive, out.back());
    }
    EXPECT_EQ(reach_of(drive).reach, Reach::Here);
    own.clock.advance(1s);
    const ReachWorkHandle other = reach_work_begin(drive, WorkKind::Read, "other-" + std::to_string(i));
    reach_work_end(drive, other);
  }
  EXPECT_EQ(out.size(), 2U) << "tried again never, or while a try of it was still out";
  reach_tell(elsewhere, Reach::Here, own.clock.now());
  std::vector<ReachWorkHandle> hung;
  for (const char* name : {"a.md", "b.md"}) {
    hung.push_back(reach_work_begin(elsewhere, WorkKind::Read, name));
    reach_work_hung(elsewhere, hung.back());
  }
  own.clock.advance(own.fresh + 1s);
  EXPECT_TRUE(reach_may_try(elsewhere));
  for (const ReachWorkHandle& work : hung) reach_work_end(elsewhere, work);
  for (const ReachWorkHandle& work : out) reach_work_end(drive, work);
  EXPECT_FALSE(reach_item_stuck(drive, file));
}

TEST(ReachState, OnlyThePathsBelowARootAreItsOwn) {
  const fs::path root = test_root("below");
  // Siblings whose names start with the root's sort among its own paths.
  const std::vector<fs::path> paths = {root / "usb",           root / "media" / "card", root,
                                       root.string() + "-2/usb", root.string() + "z/usb",  root.string() + ".old"};
  std::vector<ReachWorkHandle> works;
  for (const fs::path& path : paths) {
    works.push_back(reach_work_begin(path, WorkKind::Walk));
    reach_work_hung(path, works.back());
  }
  EXPECT_EQ(reach_hung_below(root), (std::vector<std::string>{"", "media/card", "usb"}));
  for (std::size_t i = 0; i < paths.size(); ++i) reach_work_end(paths[i], works[i]);
  EXPECT_TRUE(reach_hung_below(root).empty());
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::folder_index

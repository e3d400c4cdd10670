// The bounded look at a kept folder's root: a root that stops answering
// reads as unavailable, and is not looked at again until the look that is
// out comes back; a look at a path whose look is out shares it; a drive
// below it that stops answering costs only itself; where automounters make
// and remove a drive's directory.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "folder-index/reach.hpp"
#include "local-retrieval/indexer/root_probe.hpp"
#include "test-support/held_call.hpp"
#include "test-support/poll.hpp"
#include "test-support/temp_dir.hpp"

namespace bv::local_retrieval::testing {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A facts reader that counts its calls and, given a held call, waits in it.
RootFactsReader counted_reader(std::shared_ptr<std::atomic<int>> calls,
                               std::shared_ptr<bv::testing::HeldCall> held = nullptr) {
  return [calls, held](const fs::path& r) {
    ++*calls;
    if (held) held->pass();
    return read_root_facts(r);
  };
}

TEST(RootProbe, ARootThatDoesNotAnswerReadsAsUnavailableAndIsNotLookedAtAgainUntilItAnswers) {
  const bv::testing::TempDir temp("bv-root-probe");
  const fs::path root = temp.path();
  auto held = std::make_shared<bv::testing::HeldCall>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  const RootFactsReader hung = counted_reader(calls, held);
  const RootFactsReader answers = counted_reader(calls);

  const RootProbe first = probe_root(root, {}, hung, 100ms);
  EXPECT_FALSE(first.answered);
  EXPECT_TRUE(first.unavailable(std::nullopt));
  ASSERT_TRUE(held->wait_held(60s));
  // While that look is out, a root that would answer at once is not asked
  // again: the look waits for the one that is out, within its own bound, and
  // one thread waits on a hung drive however often it is checked.
  const RootProbe again = probe_root(root, {}, answers, 200ms);
  EXPECT_FALSE(again.answered);
  EXPECT_EQ(calls->load(), 1);

  // The drive answers again, and so does the root once that look is back.
  ASSERT_TRUE(held->open(60s));
  EXPECT_TRUE(bv::testing::poll_until([&] { return probe_root(root, {}, answers, 60s).answered; },
                                      std::chrono::steady_clock::now() + 60s));
  const RootProbe back = probe_root(root, {}, answers, 60s);
  EXPECT_FALSE(back.unavailable(std::nullopt));
  ASSERT_TRUE(back.facts.has_value());
  EXPECT_TRUE(back.facts->empty);
}

TEST(RootProbe, ADriveThatDoesNotAnswerHoldsUpNeitherTheRootNorTheOtherDrives) {
  const bv::testing::TempDir temp("bv-root-probe");
  const fs::path root = temp.path();
  fs::create_directories(root / "hung");
  fs::create_directories(root / "empty");
  auto held = std::make_shared<bv::testing::HeldCall>();
  auto hung_looks = std::make_shared<std::atomic<int>>(0);
  const MountStateReader hangs_on_one = [held, hung_looks](const fs::path& dir) {
    if (dir.filename() == "hung") {
      ++*hung_looks;
      held->pass();
    }
    return indexer_mount_state(dir);
  };
  const std::vector<std::string> mounts{"hung", "empty"};
  const RootProbe first = probe_root(root, mounts, read_root_facts, 200ms, hangs_on_one);
  EXPECT_TRUE(first.answered);
  EXPECT_FALSE(first.unavailable(std::nullopt));
  EXPECT_EQ(first.mounts, (std::vector<MountState>{MountState::NotAnswering, MountState::Away}));
  ASSERT_TRUE(held->wait_held(60s));
  // While its look is out, the drive is not asked again, and the rest answer.
  const RootProbe again = probe_root(root, mounts, read_root_facts, 200ms, hangs_on_one);
  EXPECT_TRUE(again.answered);
  EXPECT_EQ(again.mounts, (std::vector<MountState>{MountState::NotAnswering, MountState::Away}));
  EXPECT_EQ(hung_looks->load(), 1);
  ASSERT_TRUE(held->open(60s));
  EXPECT_TRUE(bv::testing::poll_until(
      [&] { return probe_root(root, mounts, read_root_facts, 60s, hangs_on_one).mounts[0] == MountState::Away; },
      std::chrono::steady_clock::now() + 60s));
}

// A look at a path whose look is out waits for that look's answer: a root
// and drives whose facts take 300 ms answer, whichever look comes first (a
// folder's worker at its root and drives, the open of a file at its root
// and its drive), and so do two kept folders one inside the other that look
// at one drive.
TEST(RootProbe, TwoLooksAtASlowPathBothHaveItsAnswer) {
  const bv::testing::TempDir temp("bv-root-probe");
  const fs::path root = temp.path();
  fs::create_directories(root / "usb");
  fs::create_directories(root / "other");
  fs::create_directories(root / "inner" / "usb");
  struct Look {
    fs::path root;
    std::vector<std::string> mounts;
  };
  const Look worker{root, {"other", "usb"}};
  const Look open_file{root, {"usb"}};
  const Look outer_folder{root, {"inner/usb"}};
  const Look inner_folder{root / "inner", {"usb"}};
  struct Case {
    const char* name;
    Look first;
    Look second;
  };
  for (const auto& c : {Case{"a file opened during the worker's look", worker, open_file},
                        Case{"the worker's look during a file's open", open_file, worker},
                        Case{"two folders on one drive", outer_folder, inner_folder}}) {
    SCOPED_TRACE(c.name);
    // The second look begins while the first is out: once the first is in
    // a reader, which answers only once the second has joined a look (or,
    // where a second caller never joins, once it has its answer).
    struct Held {
      std::atomic<int> entered = 0;
      std::mutex mutex;
      std::condition_variable changed;
      bool joined = false;
      bool second_done = false;
    };
    auto held = std::make_shared<Held>();
    folder_index::set_look_joined_hook([held] {
      std::lock_guard lock(held->mutex);
      held->joined = true;
      held->changed.notify_all();
    });
    const auto slow = [held] {
      ++held->entered;
      std::unique_lock lock(held->mutex);
      held->changed.wait_for(lock, 60s, [&] { return held->joined || held->second_done; });
    };
    const RootFactsReader facts = [slow](const fs::path& r) {
      slow();
      return read_root_facts(r);
    };
    const MountStateReader mount_state = [slow](const fs::path& dir) {
      slow();
      return indexer_mount_state(dir);
    };
    auto first = std::async(std::launch::async, [&] {
      return probe_root(c.first.root, c.first.mounts, facts, ROOT_CHECK_TIMEOUT, mount_state);
    });
    ASSERT_TRUE(
        bv::testing::poll_until([&] { return held->entered.load() > 0; }, std::chrono::steady_clock::now() + 60s));
    const RootProbe second = probe_root(c.second.root, c.second.mounts, facts, ROOT_CHECK_TIMEOUT, mount_state);
    {
      std::lock_guard lock(held->mutex);
      held->second_done = true;
      held->changed.notify_all();
    }
    const RootProbe first_look = first.get();
    folder_index::set_look_joined_hook(nullptr);
    for (const auto& [look, probe] : {std::pair{c.first, first_look}, std::pair{c.second, second}}) {
      EXPECT_TRUE(probe.answered) << look.root;
      EXPECT_FALSE(probe.unavailable(std::nullopt)) << look.root;
      EXPECT_EQ(probe.mounts.size(), look.mounts.size()) << look.root;
      for (std::size_t i = 0; i < std::min(probe.mounts.size(), look.mounts.size()); ++i) {
        EXPECT_EQ(probe.mounts[i], indexer_mount_state(look.root / look.mounts[i])) << look.mounts[i];
      }
    }
  }
}

// A look that never comes back holds its path only until the fresh-look
// time: the next caller asks again and has the answer of a path that answers
// now (a drive mounted again where a dead one hung). While a look is out and
// younger than that time, callers join it, so a hung path costs no thread
// per caller. A path whose two looks both hang for good answers once it is
// back: the oldest keeps its thread, not the path.
TEST(RootProbe, ALookThatHangsForGoodHoldsOneThreadNeverThePathsFuture) {
  const bv::testing::TempDir temp("bv-root-probe");
  const fs::path root = temp.path();
  struct Restore {
    ~Restore() { folder_index::set_fresh_look_after(std::chrono::minutes(1)); }
  } restore;
  folder_index::set_fresh_look_after(300ms);
  auto calls = std::make_shared<std::atomic<int>>(0);
  const RootFactsReader answers = counted_reader(calls);
  // The first look hangs; the looks after the time has passed have the
  // answer of a root that answers.
  auto first = std::make_shared<bv::testing::HeldCall>();
  EXPECT_FALSE(probe_root(root, {}, counted_reader(calls, first), 100ms).answered);
  ASSERT_TRUE(first->wait_held(60s));
  EXPECT_TRUE(bv::testing::poll_until([&] { return probe_root(root, {}, answers, 100ms).answered; },
                                      std::chrono::steady_clock::now() + 60s));

  // The second look hangs too: a caller meanwhile joins it, younger than
  // the fresh time (made long here, so a busy machine's pause before the
  // caller comes cannot pass it).
  auto second = std::make_shared<bv::testing::HeldCall>();
  EXPECT_FALSE(probe_root(root, {}, counted_reader(calls, second), 100ms).answered);
  ASSERT_TRUE(second->wait_held(60s));
  folder_index::set_fresh_look_after(std::chrono::hours(1));
  const int before = calls->load();
  EXPECT_FALSE(probe_root(root, {}, answers, 100ms).answered);
  EXPECT_EQ(calls->load(), before);

  // Neither ever comes back, and the root answers again: once the fresh
  // time has passed the path is asked again, and answers.
  folder_index::set_fresh_look_after(300ms);
  EXPECT_TRUE(bv::testing::poll_until([&] { return probe_root(root, {}, answers, 100ms).answered; },
                                      std::chrono::steady_clock::now() + 60s));
  ASSERT_TRUE(first->open(60s));
  ASSERT_TRUE(second->open(60s));
}

TEST(RootProbe, AutomountersPlacesAreTheDirectoriesBelowMediaAndRunMedia) {
  struct Case {
    const char* dir;
    bool automounted;
  };
  for (const auto& c : {Case{"/media/alice/USB", true}, Case{"/run/media/alice/USB", true}, Case{"/media/USB", true},
                        Case{"/media/alice/USB/inner", true}, Case{"/media", false}, Case{"/run/media", false},
                        Case{"/mediax/alice", false}, Case{"/home/alice/media/USB", false},
                        Case{"/run/user/1000/USB", false}, Case{"media/alice", false}}) {
    EXPECT_EQ(automount_place(c.dir), c.automounted) << c.dir;
  }
  // Gone from such a place it is away, as the automounter leaves it; gone
  // from anywhere else the user removed it.
  EXPECT_EQ(indexer_mount_state("/media/no-such-drive-here"), MountState::Away);
  const bv::testing::TempDir temp("bv-root-probe");
  EXPECT_EQ(indexer_mount_state(temp.path() / "no-such-drive-here"), MountState::Gone);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::local_retrieval::testing

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/panic.hpp"
#include "webview-shell/state.hpp"
#include "webview-shell/tasks.hpp"

namespace bv::webview_shell {

namespace state_types {
struct Counter {
  int value = 0;
};
struct Unregistered {};
}  // namespace state_types

namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;

// Waits (bounded) until a count reaches a target.
class Latch {
 public:
  void arrive() {
    std::lock_guard l(m_);
    ++n_;
    cv_.notify_all();
  }
  bool wait_for(int target, std::chrono::milliseconds limit = 10s) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, limit, [&] { return n_ >= target; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int n_ = 0;
};

TEST(TaskRuntime, TasksRunOnWorkersAndAPanicEndsOnlyItsTask) {
  std::vector<std::string> recorded;
  std::mutex rec_mutex;
  auto previous = set_crash_recorder([&](const PanicInfo& info) {
    std::lock_guard l(rec_mutex);
    recorded.push_back(info.message);
  });
  {
    TaskRuntime rt({2, 4});
    Latch done;
    std::atomic<int> off_caller{0};
    auto caller = std::this_thread::get_id();
    rt.spawn([] { bv::panic("task broke"); });
    for (int i = 0; i < 50; ++i)
      rt.spawn([&] {
        if (std::this_thread::get_id() != caller) ++off_caller;
        done.arrive();
      });
    ASSERT_TRUE(done.wait_for(50));
    EXPECT_EQ(off_caller.load(), 50);
  }
  set_crash_recorder(previous);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0], "task broke");
}

TEST(TaskRuntime, BlockingPoolGrowsSoWaitingJobsDoNotStarveEachOther) {
  TaskRuntime rt({1, 8});
  Latch started, done;
  // Each job waits until all three have started: only three threads at once
  // can finish them.
  for (int i = 0; i < 3; ++i)
    rt.spawn_blocking([&] {
      started.arrive();
      if (started.wait_for(3, 5s)) done.arrive();
    });
  EXPECT_TRUE(done.wait_for(3));
  EXPECT_EQ(rt.blocking_threads(), 3u);
}

TEST(TaskRuntime, BlockingPoolStaysWithinItsLimit) {
  TaskRuntime rt({1, 2});
  std::atomic<int> running{0}, peak{0};
  Latch done;
  for (int i = 0; i < 6; ++i)
    rt.spawn_blocking([&] {
      int now = ++running;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(5ms);
      --running;
      done.arrive();
    });
  ASSERT_TRUE(done.wait_for(6));
  EXPECT_LE(peak.load(), 2);
  EXPECT_LE(rt.blocking_threads(), 2u);
}

// Work that hangs in a lane holds only that lane's threads: each piece runs
// at once on a thread of its own, the piece beyond the limit is refused and
// never runs, and the workers, the pool and another lane go on; once the
// hung pieces end, their threads take new work.
TEST(TaskRuntime, ALaneHoldsAtMostItsLimitAndRefusesTheRestLeavingOtherWorkFree) {
  TaskRuntime rt({1, 1});
  std::mutex gate;
  std::unique_lock closed(gate);
  Latch started, ended, other;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(rt.try_spawn_on_lane("drive", 3, [&] {
      started.arrive();
      std::lock_guard wait(gate);
      ended.arrive();
    }));
  ASSERT_TRUE(started.wait_for(3));
  std::atomic<bool> refused_ran{false};
  EXPECT_FALSE(rt.try_spawn_on_lane("drive", 3, [&] { refused_ran = true; }));
  rt.spawn([&] { other.arrive(); });
  rt.spawn_blocking([&] { other.arrive(); });
  EXPECT_TRUE(rt.try_spawn_on_lane("another drive", 3, [&] { other.arrive(); }));
  EXPECT_TRUE(other.wait_for(3));
  EXPECT_EQ(rt.lane_threads("drive"), 3u);

  closed.unlock();
  ASSERT_TRUE(ended.wait_for(3));
  // A thread that finished its piece is free again at once or very soon.
  Latch again;
  int taken = 0;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (taken < 3 && std::chrono::steady_clock::now() < until)
    if (rt.try_spawn_on_lane("drive", 3, [&] { again.arrive(); })) ++taken;
    else std::this_thread::yield();
  EXPECT_EQ(taken, 3);
  EXPECT_TRUE(again.wait_for(3));
  EXPECT_EQ(rt.lane_threads("drive"), 3u);
  EXPECT_FALSE(refused_ran.load());
}

TEST(TaskRuntime, BlockingWorkHandsItsResultToATask) {
  TaskRuntime rt({1, 2});
  Latch done;
  std::string got;
  std::thread::id blocking_thread, then_thread;
  rt.spawn_blocking_then(
      [&] {
        blocking_thread = std::this_thread::get_id();
        return std::string("read 42 bytes");
      },
      [&](std::string value) {
        then_thread = std::this_thread::get_id();
        got = std::move(value);
        done.arrive();
      });
  ASSERT_TRUE(done.wait_for(1));
  EXPECT_EQ(got, "read 42 bytes");
  EXPECT_NE(blocking_thread, then_thread);
}

TEST(TaskRuntime, QueuedTasksRunBeforeShutdownEnds) {
  std::atomic<int> ran{0};
  {
    TaskRuntime rt({1, 1});
    for (int i = 0; i < 20; ++i) rt.spawn([&] { ++ran; });
    rt.spawn([&] { rt.spawn_blocking([&] { ++ran; }); });
  }
  EXPECT_EQ(ran.load(), 21);
}

TEST(StateRegistry, OneObjectPerTypeFirstRegistrationWins) {
  StateRegistry reg;
  EXPECT_EQ(reg.try_state<state_types::Counter>(), nullptr);
  auto first = std::make_shared<state_types::Counter>(state_types::Counter{1});
  EXPECT_TRUE(reg.manage(first));
  EXPECT_FALSE(reg.manage(std::make_shared<state_types::Counter>(state_types::Counter{2})));
  EXPECT_EQ(reg.state<state_types::Counter>().value, 1);
  reg.state<state_types::Counter>().value = 5;
  EXPECT_EQ(first->value, 5);
}

TEST(StateRegistry, AskingBeforeManagePanicsWithTheTypeName) {
  StateRegistry reg;
  try {
    (void)reg.state<state_types::Unregistered>();
    FAIL() << "expected a panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "state() called before manage() for bv::webview_shell::state_types::Unregistered");
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::webview_shell

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "base/guarded.hpp"
#include "base/panic.hpp"
#include "base/thread.hpp"

namespace {
namespace BV_UNITY_ID {

struct RecorderScope {
  std::mutex m;
  std::vector<bv::PanicInfo> seen;
  bv::CrashRecorder previous;
  RecorderScope() {
    previous = bv::set_crash_recorder([this](const bv::PanicInfo& i) {
      std::lock_guard l(m);
      seen.push_back(i);
    });
  }
  ~RecorderScope() { bv::set_crash_recorder(previous); }
};

TEST(PanicBoundary, PanicInNamedThreadIsRecordedAndProcessLivesOn) {
  RecorderScope rec;
  std::atomic<bool> after_panic{false};
  std::thread t = bv::spawn_named("index-worker", [&] {
    bv::panic("index invariant broken");
    after_panic = true;
  });
  t.join();
  EXPECT_FALSE(after_panic.load());
  ASSERT_EQ(rec.seen.size(), 1u);
  EXPECT_EQ(rec.seen[0].unit, "index-worker");
  EXPECT_EQ(rec.seen[0].message, "index invariant broken");
  EXPECT_NE(rec.seen[0].file.find("boundary_test.cpp"), std::string::npos);
  EXPECT_GT(rec.seen[0].line, 0u);

  // Another unit of work still runs normally afterwards.
  std::atomic<int> ran{0};
  bv::spawn_named("second", [&] { ran = 1; }).join();
  EXPECT_EQ(ran.load(), 1);
}

TEST(PanicBoundary, ReturnsValueOrPanicInfoForAnyException) {
  RecorderScope rec;
  auto ok = bv::catch_panic("cmd", [] { return 41 + 1; });
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 42);

  auto std_ex = bv::catch_panic("cmd", []() -> int { throw std::runtime_error("boom"); });
  ASSERT_FALSE(std_ex.has_value());
  EXPECT_EQ(std_ex.error().message, "boom");
  EXPECT_TRUE(std_ex.error().file.empty());

  auto odd = bv::catch_panic("cmd", [] { throw 7; });
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().message, "unknown panic");
  EXPECT_EQ(rec.seen.size(), 2u);
}

TEST(PanicBoundary, ThrowingRecorderDoesNotEscapeBoundary) {
  auto prev = bv::set_crash_recorder([](const bv::PanicInfo&) { throw std::runtime_error("recorder broke"); });
  auto r = bv::catch_panic("cmd", [] { bv::panic("x"); });
  EXPECT_FALSE(r.has_value());
  bv::set_crash_recorder(prev);
}

TEST(PanicBoundary, LargeStackThreadRunsAndReportsPanic) {
  RecorderScope rec;
  int depth_sum = 0;
  EXPECT_TRUE(bv::run_on_thread_with_stack("context", 8u << 20, [&] {
    // A 6 MiB local array only fits in the stack that was asked for.
    volatile char big[6u << 20];
    big[0] = 1;
    big[sizeof big - 1] = 2;
    depth_sum = big[0] + big[sizeof big - 1];
  }));
  EXPECT_EQ(depth_sum, 3);
  EXPECT_FALSE(bv::run_on_thread_with_stack("context", 1u << 20, [] { bv::panic("context build failed"); }));
  ASSERT_EQ(rec.seen.size(), 1u);
  EXPECT_EQ(rec.seen[0].unit, "context");
}

TEST(Guarded, PanicWhileHeldPoisonsTheLockWithItsName) {
  RecorderScope rec;
  bv::Guarded<std::vector<int>> state("local index");
  {
    auto g = state.lock();
    ASSERT_TRUE(g.has_value());
    (*g)->push_back(1);
  }
  EXPECT_FALSE(state.poisoned());

  auto r = bv::catch_panic("writer", [&] {
    auto g = state.lock();
    (*g)->push_back(2);
    bv::panic("half-way through an update");
  });
  EXPECT_FALSE(r.has_value());

  auto again = state.lock();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "local index lock poisoned by a prior panic");
  EXPECT_EQ(state.try_lock().error(), "local index lock poisoned by a prior panic");
}

TEST(Guarded, GuardMovedOutOfScopeDoesNotPoison) {
  bv::Guarded<int> state("counter", 5);
  auto take = [&] { return std::move(*state.lock()); };
  {
    auto g = take();
    *g += 1;
  }
  auto g = state.lock();
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(**g, 6);
}

TEST(Guarded, TryLockFailsEmptyWhileHeldElsewhere) {
  bv::Guarded<int> state("busy", 0);
  auto held = state.lock();
  ASSERT_TRUE(held.has_value());
  std::string err = "unset";
  std::thread([&] {
    auto t = state.try_lock();
    err = t.has_value() ? "locked" : t.error();
  }).join();
  EXPECT_EQ(err, "");
}

}  // namespace BV_UNITY_ID
}  // namespace

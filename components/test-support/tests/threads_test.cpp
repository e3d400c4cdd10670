#include "test-support/threads.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {
namespace BV_UNITY_ID {

TEST(LiveThreads, AStatLineIsReadPastANameThatHoldsSpacesAndParentheses) {
  struct Case {
    const char* stat;
    bool exiting;
  };
  const Case cases[] = {
      {"41 (worker) S 1 1 1 0 -1 4194368 0 0", false},
      {"41 (a (b) c) R 1 1 1 0 -1 4194368 0 0", false},
      {"41 (a (b) c) R 1 1 1 0 -1 4194372 0 0", true},  // PF_EXITING among the flags
      {"41 (worker) Z 1 1 1 0 -1 4194368 0 0", true},
      {"41 (worker) X 1 1 1 0 -1 4194368 0 0", true},
      {"41 (worker", true},  // cut off: the task went while it was read
      {"", true},
  };
  for (const Case& c : cases) EXPECT_EQ(bv::testing::task_is_exiting(c.stat), c.exiting) << c.stat;
}

TEST(LiveThreads, AJoinedThreadIsNeverCountedAndARunningOneIs) {
  EXPECT_TRUE(bv::testing::live_thread_ids().contains(static_cast<int>(::gettid())));
  // The kernel lets a join return while the task is still listed; over many
  // rounds a plain listing of /proc/self/task meets that now and then.
  for (int round = 0; round < 300; ++round) {
    std::atomic<int> tid{0};
    std::atomic<bool> counted{false};
    std::thread t([&] {
      tid = static_cast<int>(::gettid());
      while (!counted.load()) std::this_thread::yield();
    });
    while (tid.load() == 0) std::this_thread::yield();
    ASSERT_TRUE(bv::testing::live_thread_ids().contains(tid.load())) << "round " << round;
    counted = true;
    t.join();
    ASSERT_FALSE(bv::testing::live_thread_ids().contains(tid.load())) << "round " << round;
  }
}

}  // namespace BV_UNITY_ID
}  // namespace

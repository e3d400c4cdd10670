#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/built_once.hpp"
#include "base/clock.hpp"
#include "base/diagnostics.hpp"
#include "base/mountinfo.hpp"

namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;

TEST(Diagnostics, LineFormatAndOptInRule) {
  EXPECT_EQ(bv::format_diag_line("TR-01", {{"tier", "local"}, {"reason", "timeout"}}), "[TR-01] tier=local reason=timeout");
  EXPECT_EQ(bv::format_diag_line("SH-02", {}), "[SH-02]");
  struct Case {
    const char* value;
    bool on;
  };
  for (const Case& c : {Case{nullptr, false}, Case{"", false}, Case{"0", false}, Case{"1", true}, Case{"yes", true},
                        Case{"00", true}}) {
    EXPECT_EQ(bv::diagnostics_flag_on(c.value), c.on) << (c.value ? c.value : "(unset)");
  }
}

TEST(Mountinfo, AFieldsEscapesAreUndoneAndAnythingElseKept) {
  struct Case {
    const char* field;
    std::string path;
  };
  for (const Case& c : {Case{"/media/me/USB\\040Drive", "/media/me/USB Drive"},
                        Case{"/a\\011b\\012c\\134d", std::string("/a\tb\nc\\d")},
                        Case{"/ends\\040", "/ends "},
                        Case{"/cut\\04", "/cut\\04"},
                        Case{"/not\\089octal", "/not\\089octal"},
                        Case{"/plain", "/plain"}}) {
    EXPECT_EQ(bv::unescape_mountinfo_field(c.field), c.path) << c.field;
  }
}

TEST(ManualClock, MovesOnlyWhenAdvancedOrSlept) {
  bv::ManualClock clock;
  bv::Clock& c = clock;
  bv::Sleeper& s = clock;
  auto t0 = c.now();
  auto w0 = c.wall_now();
  EXPECT_EQ(c.now(), t0);
  s.sleep_for(250ms);
  clock.advance(1s);
  EXPECT_EQ(c.now() - t0, 1250ms);
  EXPECT_EQ(c.wall_now() - w0, 1250ms);
}

// A thread's CPU clock moves with its own work only: time spent asleep, or
// waiting for a CPU on a busy machine, is not counted against its bounds.
TEST(ThreadCpuClock, MovesWithTheThreadsWorkAndNotWhileItWaits) {
  const bv::Clock& cpu = bv::thread_cpu_clock();
  const auto asleep = cpu.now();
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(cpu.now() - asleep, 100ms);
  const auto working = cpu.now();
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  volatile unsigned spin = 0;
  while (cpu.now() - working < 20ms && std::chrono::steady_clock::now() < give_up) spin = spin + 1;
  EXPECT_GE(cpu.now() - working, 20ms);
}

int build_count = 0;
const std::vector<int>& squares() {
  return bv::built_once<void>("squares", [] {
    ++build_count;
    return bv::Result<std::vector<int>>(std::vector<int>{0, 1, 4, 9});
  });
}

TEST(BuiltOnce, BuildsOnceAndSharesTheTable) {
  const auto& a = squares();
  const auto& b = squares();
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a[3], 9);
  EXPECT_EQ(build_count, 1);
}

TEST(BuiltOnceDeathTest, BrokenBuiltInTableAbortsWithItsName) {
  EXPECT_DEATH(
      {
        (void)bv::built_once<void>("question cues", []() -> bv::Result<int> { return bv::fail("pattern 3 invalid"); });
      },
      "built-in table \"question cues\" cannot be built: pattern 3 invalid");
}

}  // namespace BV_UNITY_ID
}  // namespace

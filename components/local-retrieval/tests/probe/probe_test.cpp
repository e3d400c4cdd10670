// The machine probe: memory limits, tiers, the profile's worker counts and
// line, the floor switch, statm and CPU readings, and processor counting
// through affinity and the container's CPU limit.
#include "base/testing/scoped_env.hpp"
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/clock.hpp"
#include "local-retrieval/probe/probe.hpp"
#include "store_fixture.hpp"

namespace bv::local_retrieval::testing {
namespace {
namespace BV_UNITY_ID {

constexpr std::uint64_t GiB = 1ULL << 30;

using ScopedEnv = bv::testing::ScopedEnv;

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(MemoryProbe, LowMemoryBoundaries) {
  struct Case {
    std::uint64_t total, available;
    bool low;
  };
  for (const auto& c : {Case{8 * GiB, 30 * GiB, true}, Case{8 * GiB + 1, 30 * GiB, false},
                        Case{16 * GiB, 1610612736, false}, Case{16 * GiB, 1610612735, true}, Case{0, 0, true}}) {
    EXPECT_EQ(memory_probe_of(c.total, c.available).low_memory, c.low) << c.total << " " << c.available;
  }
  const auto now = probe_memory();
  EXPECT_GT(now.total_bytes, 0U);
  EXPECT_LE(now.available_bytes, now.total_bytes);
}

TEST(SpeedTier, FollowsP95AndLowMemory) {
  using std::chrono::nanoseconds;
  struct Case {
    std::int64_t ns;
    bool low;
    std::uint8_t tier;
  };
  for (const auto& c : {Case{0, false, 0}, Case{50'000'000, false, 0}, Case{50'000'001, false, 1},
                        Case{75'000'000, false, 1}, Case{75'000'001, false, 2}, Case{75'000'001, true, 1},
                        Case{110'000'000, false, 2}, Case{110'000'001, false, 3}, Case{2'000'000'000, false, 3},
                        Case{2'000'000'000, true, 1}, Case{10'000'000, true, 0}}) {
    EXPECT_EQ(speed_tier(nanoseconds(c.ns), c.low), c.tier) << c.ns << " " << c.low;
  }
  EXPECT_EQ(speed_tier_name(0), "S");
  EXPECT_EQ(speed_tier_name(3), "XL");
}

TEST(SpeedProbe, MeasuresTheScan) {
  const auto p = probe_search_speed();
  EXPECT_GT(p.p95.count(), 0);
  EXPECT_EQ(p.vectors, SPEED_PROBE_VECTORS);
  EXPECT_GE(p.logical_cores, 1U);
  EXPECT_EQ(p.tier, speed_tier(p.p95, p.memory.low_memory));
  EXPECT_EQ(p.strategy_implemented, p.tier != 3);
}

TEST(MachineProfile, WorkerThreadsAndLine) {
  struct Case {
    unsigned cores;
    std::uint64_t memory;
    bool constrained;
    std::uint32_t threads;
    const char* line;
  };
  const Case cases[] = {
      {8, 16 * GiB, false, 2,
       "profile cores=8 ram_gb=16 embed_per_s=0 constrained=false -> decode_threads=2 round_files=500 "
       "rerank_depth=20 model_idle_grace_s=300"},
      {8, 16 * GiB - GiB / 10, false, 2,
       "profile cores=8 ram_gb=15 embed_per_s=0 constrained=false -> decode_threads=2 round_files=250 "
       "rerank_depth=20 model_idle_grace_s=60"},
      {2, 64 * GiB, false, 1, nullptr}, {3, 64 * GiB, false, 1, nullptr}, {4, 64 * GiB, false, 1, nullptr},
      {7, 64 * GiB, false, 1, nullptr}, {11, 64 * GiB, false, 2, nullptr}, {12, 64 * GiB, false, 3, nullptr},
      {15, 64 * GiB, false, 3, nullptr}, {16, 64 * GiB, false, 4, nullptr}, {64, 64 * GiB, false, 4, nullptr},
      {16, 8 * GiB, false, 1, nullptr}, {16, 8 * GiB + 1, false, 4, nullptr},
      {16, 32 * GiB, true, 1,
       "profile cores=16 ram_gb=32 embed_per_s=0 constrained=true -> decode_threads=1 round_files=250 "
       "rerank_depth=20 model_idle_grace_s=60"},
  };
  for (const auto& c : cases) {
    const MachineProfile p{c.cores, c.memory, 0, c.constrained};
    EXPECT_EQ(p.worker_threads(), c.threads) << c.cores << " " << c.memory;
    if (c.line) {
      EXPECT_EQ(p.describe(), c.line);
    }
  }
  EXPECT_NE((MachineProfile{4, 8 * GiB, 41.6, false}.describe().find("embed_per_s=42 ")), std::string::npos);
}

TEST(MachineProfile, FloorOnlyForTheExactValue) {
  {
    ScopedEnv floor("BRISVANDER_PROFILE", "floor");
    const auto p = machine_profile_from_env(64 * GiB, false, 120);
    EXPECT_EQ(p, FLOOR_PROFILE);
    EXPECT_EQ(p.worker_threads(), 1U);
    EXPECT_EQ(p.describe(),
              "profile cores=2 ram_gb=8 embed_per_s=0 constrained=false -> decode_threads=1 round_files=250 "
              "rerank_depth=20 model_idle_grace_s=60");
  }
  for (const char* other : {"Floor", " floor", "floor ", "\xff\xfe", "", static_cast<const char*>(nullptr)}) {
    ScopedEnv env("BRISVANDER_PROFILE", other);
    const auto p = machine_profile_from_env(64 * GiB, true, 7);
    EXPECT_EQ(p.memory_bytes, 64 * GiB) << (other ? other : "unset");
    EXPECT_TRUE(p.constrained);
    EXPECT_EQ(p.cores, available_processors());
  }
}

TEST(ProcessProbe, StatmAndCpuReadings) {
  TempDir dir;
  EXPECT_FALSE(resident_bytes_from_statm(dir.path() / "missing"));
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  struct Case {
    const char* text;
    std::optional<std::uint64_t> bytes;
  };
  for (const auto& c : {Case{"100 25 3 1 0 9 0\n", 25 * page}, Case{"100 +7 3", 7 * page}, Case{"100", std::nullopt},
                        Case{"", std::nullopt}, Case{"100 -3 1", std::nullopt}, Case{"100 x 1", std::nullopt},
                        Case{"100 99999999999999999999999 1", std::nullopt}, Case{"100 12abc", std::nullopt}}) {
    write_file(dir.path() / "statm", c.text);
    EXPECT_EQ(resident_bytes_from_statm(dir.path() / "statm"), c.bytes) << c.text;
  }
  const auto trimmed = trim_heap_and_measure(dir.path() / "missing");
  EXPECT_FALSE(trimmed.before);
  EXPECT_FALSE(trimmed.after);
  EXPECT_TRUE(probe_process_memory());
  EXPECT_TRUE(trim_heap_and_measure().after);

  ManualClock clock;
  auto probe = probe_process_snapshot(clock);
  ASSERT_TRUE(probe);
  clock.advance(std::chrono::seconds(1));
  const auto first = probe->cpu_percent();
  ASSERT_TRUE(first);
  EXPECT_GE(*first, 0.0);
  EXPECT_FALSE(probe->cpu_percent()) << "no time passed since the last reading";
  EXPECT_FALSE(probe_process_snapshot(clock, dir.path() / "missing"));

  for (const char* bad : {"", "1 (x) S", "1 (a) b) S 1 1 1 1 1 1 1 1 1 x 2", "garbage"}) {
    EXPECT_FALSE(cpu_ms_from_stat(bad)) << bad;
  }
  const auto ticks = static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK));
  EXPECT_EQ(cpu_ms_from_stat("1 (a b) c) S 1 1 1 1 1 1 1 1 1 1 " + std::to_string(ticks) + " " + std::to_string(ticks)),
            2000U);
}

TEST(Processors, ContainerLimitTexts) {
  struct Case {
    const char* text;
    std::optional<unsigned> limit;
  };
  for (const auto& c : {Case{"max 100000", std::nullopt}, Case{"200000 100000\n", 2U}, Case{"150000 100000", 2U},
                        Case{"50000 100000", 1U}, Case{"0 100000", std::nullopt}, Case{"-1 100000", std::nullopt},
                        Case{"", std::nullopt}, Case{"a b", std::nullopt}, Case{"1 2 3", std::nullopt},
                        Case{"100000 0", std::nullopt}, Case{"9223372036854775807 1", 4294967295U}}) {
    EXPECT_EQ(cpu_limit_from_cpu_max(c.text), c.limit) << c.text;
  }
  EXPECT_EQ(cpu_limit_from_cfs("300000\n", "100000\n"), 3U);
  EXPECT_EQ(cpu_limit_from_cfs("-1", "100000"), std::nullopt);
  EXPECT_EQ(cpu_limit_from_cfs("x", "100000"), std::nullopt);
}

TEST(Processors, AffinityAndCgroupLimit) {
  TempDir dir;
  const auto unlimited = available_processors({dir.path() / "none", dir.path()});
  EXPECT_GE(unlimited, 1U);
  write_file(dir.path() / "cgroup", "0::/app/inner\n");
  write_file(dir.path() / "root/app/cpu.max", "100000 100000\n");
  write_file(dir.path() / "root/app/inner/cpu.max", "max 100000\n");
  EXPECT_EQ(available_processors({dir.path() / "cgroup", dir.path() / "root"}), 1U) << "a parent's limit counts";
  for (const char* odd : {"garbage", "0::", "0::relative", "0::/../../etc", "::::\n\n", "1:cpu:/x\n"}) {
    write_file(dir.path() / "cgroup", odd);
    EXPECT_EQ(available_processors({dir.path() / "cgroup", dir.path() / "root"}), unlimited) << odd;
  }

  if (unlimited < 2) GTEST_SKIP() << "needs two processors";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    cpu_set_t all;
    CPU_ZERO(&all);
    sched_getaffinity(0, sizeof all, &all);
    cpu_set_t two;
    CPU_ZERO(&two);
    int taken = 0;
    for (int c = 0; c < CPU_SETSIZE && taken < 2; ++c) {
      if (CPU_ISSET(c, &all)) CPU_SET(c, &two), ++taken;
    }
    if (sched_setaffinity(0, sizeof two, &two) != 0) _exit(100);
    _exit(static_cast<int>(machine_profile_from_env(16 * GiB, false, 0).cores));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::local_retrieval::testing

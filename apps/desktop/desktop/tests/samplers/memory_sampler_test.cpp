// The memory sampler: the first reading is the baseline and emits nothing,
// growth is measured from it, unreadable readings skip their turn, and the
// RAM class of the machine's total memory.
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>
#include <limits>

#include "base/thread.hpp"
#include "samplers_support.hpp"
#include "webview-shell/state.hpp"
#include "webview-shell/tasks.hpp"
#include "temp_dir.hpp"

namespace bv::desktop {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
using testing::EventLog;
using testing::TurnSleeper;

constexpr std::uint64_t kGiB = 1073741824;

TEST(RamClass, FollowsWholeGibibytesOfTotalMemory) {
  const struct {
    double gib;
    std::string_view expected;
  } cases[] = {{0, "4gb"},   {6.9, "4gb"},   {7.0, "8gb"},      {12.9, "8gb"},
               {13, "16gb"}, {24.9, "16gb"}, {25, "32gb_plus"}, {1e9, "32gb_plus"}};
  for (const auto& c : cases)
    EXPECT_EQ(ram_class(static_cast<std::uint64_t>(c.gib * kGiB)), c.expected) << c.gib << " GiB";
}

// Runs the sampler loop over scripted readings, one per turn.
std::vector<testing::Emitted> run_sampler(std::deque<std::optional<std::uint64_t>> readings, std::uint8_t level,
                                          std::uint64_t total) {
  ManualClock clock;
  std::atomic<bool> stop{false};
  TurnSleeper sleeper(clock, stop, static_cast<int>(readings.size()));
  ElasticityLevel shared;
  shared.level = level;
  MemorySamplerProbes probes;
  probes.resident_bytes = [&] {
    auto next = readings.front();
    readings.pop_front();
    return next;
  };
  probes.total_bytes = [total] { return total; };
  EventLog log;
  sample_memory(stop, kMemorySamplePeriod, clock, sleeper, shared, probes, log.emitter());
  EXPECT_TRUE(readings.empty());
  return log.events;
}

TEST(MemorySampler, TheFirstReadingEmitsNothingAndTheNextGrowsFromIt) {
  // Turns at 300 s and 600 s: growth over 300 s, i.e. per twelfth of an hour.
  auto events = run_sampler({100 * kMiB, 130 * kMiB}, 3, 16 * kGiB);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "desktop-rss-sample-event");
  const auto& p = events[0].payload;
  EXPECT_EQ(p["rssBytes"], 130 * kMiB);
  EXPECT_DOUBLE_EQ(p["growthBytesPerHour"].get<double>(), 30.0 * kMiB * 12);
  EXPECT_EQ(p["state"], 3);
  EXPECT_EQ(p["ramClass"], "16gb");
  EXPECT_EQ(p.size(), 4u);
}

TEST(MemorySampler, AnUnreadableReadingSkipsItsTurnAndKeepsTheBaseline) {
  // Baseline at 600 s; 900 s is skipped; 1200 s and 1500 s measure from 600 s.
  auto events = run_sampler({std::nullopt, 100 * kMiB, std::nullopt, 110 * kMiB, 90 * kMiB}, 0, 8 * kGiB);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload["rssBytes"], 110 * kMiB);
  EXPECT_DOUBLE_EQ(events[0].payload["growthBytesPerHour"].get<double>(), 10.0 * kMiB * 6);
  EXPECT_DOUBLE_EQ(events[1].payload["growthBytesPerHour"].get<double>(), -10.0 * kMiB * 4);
  EXPECT_EQ(events[1].payload["ramClass"], "8gb");
}

TEST(MemorySampler, GrowthIsNullWhenNoTimeHasPassedAndNeverWraps) {
  MemorySampler sampler;
  const Instant t0{};
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  EXPECT_FALSE(sampler.turn(t0, huge, 0, 4 * kGiB).has_value());
  auto same_instant = sampler.turn(t0, 5, 0, 4 * kGiB);
  ASSERT_TRUE(same_instant.has_value());
  EXPECT_FALSE(same_instant->growth_bytes_per_hour.has_value());
  EXPECT_EQ(records::to_json(*same_instant), R"({"rssBytes":5,"growthBytesPerHour":null,"state":0,"ramClass":"4gb"})");
  // Far below the baseline: a large negative growth, not a wrapped positive one.
  auto later = sampler.turn(t0 + 1h, 0, 0, 4 * kGiB);
  ASSERT_TRUE(later && later->growth_bytes_per_hour);
  EXPECT_TRUE(std::isfinite(*later->growth_bytes_per_hour));
  EXPECT_DOUBLE_EQ(*later->growth_bytes_per_hour, -static_cast<double>(huge));
}

TEST(MemorySampler, BadStatmFilesGiveSkippedTurns) {
  testing::TempDir dir;
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  const struct {
    std::string_view name;
    std::optional<std::string_view> text;  // none: the file is missing
    std::optional<std::uint64_t> resident;
  } cases[] = {
      {"missing", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"garbage", "abc def ghi\n", std::nullopt},
      {"one field", "12345\n", std::nullopt},
      {"negative", "10 -5 3\n", std::nullopt},
      {"beyond 64 bits", "1 99999999999999999999999 3\n", std::nullopt},
      {"pages times page size overflow", "1 18446744073709551615 3\n", std::nullopt},
      {"readable", "9000 2560 100 1 0 300 0\n", 2560 * page},
  };
  for (const auto& c : cases) {
    const auto file = dir / std::string(c.name);
    if (c.text) testing::write_text(file, *c.text);
    const auto read = local_retrieval::resident_bytes_from_statm(file);
    EXPECT_EQ(read, c.resident) << c.name;
    // Fed to the sampler after a baseline, a bad file gives no sample.
    MemorySampler sampler;
    (void)sampler.turn(Instant{}, 1, 0, 0);
    EXPECT_EQ(sampler.turn(Instant{} + 300s, read, 0, 0).has_value(), c.resident.has_value()) << c.name;
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop

namespace bv::desktop {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    names.push_back(name);
  }
  return names;
}

TEST(MemorySampler, ItsThreadCarriesNoNameOfItsOwn) {
  // A thread without a name of its own shows its starter's name.
  // The detached thread outlives the test: what it holds lives for the process.
  static auto* state = new webview_shell::StateRegistry;
  static auto* runtime = new webview_shell::TaskRuntime({1, 1});
  state->manage(std::make_shared<ElasticityLevel>());
  char own[16] = {};
  pthread_getname_np(pthread_self(), own, sizeof own);
  set_current_thread_name("sampler-starter");
  const auto count = [](const std::vector<std::string>& names, std::string_view name) {
    return std::count(names.begin(), names.end(), name);
  };
  spawn_memory_sampler_thread(AppHandle(*state, *runtime));  // sleeps its 300 s period, then samples
  set_current_thread_name(own);
  std::vector<std::string> after;
  for (int i = 0; i < 500 && count(after, "sampler-starter") == 0; ++i) {
    std::this_thread::sleep_for(10ms);
    after = thread_names();
  }
  EXPECT_EQ(count(after, "sampler-starter"), 1);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop

// The resource sampler without models: processor use from the process
// probe (none without one or when unreadable), the low-memory flag, a live
// session counted as voice activity and on-device speech, and the event.
#include <unistd.h>

#include "samplers_support.hpp"
#include "temp_dir.hpp"

namespace bv::desktop {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
using testing::EventLog;
using testing::TurnSleeper;

// A /proc/<pid>/stat line with these user and system clock ticks.
std::string stat_line(long user_ticks, long system_ticks) {
  return "4242 (brisvander worker) S 1 4242 4242 0 -1 4194304 900 0 0 0 " + std::to_string(user_ticks) + " " +
         std::to_string(system_ticks) + " 0 0 20 0 12 0 100 1000000 250\n";
}

class ResourceSampler : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  ManualClock clock_;
  std::shared_ptr<RetrievalState> retrieval_ = testing::empty_retrieval_state(dir_.path(), clock_);
};

TEST_F(ResourceSampler, ProcessorUseComesFromTheProbeOnly) {
  ASSERT_TRUE(retrieval_);
  EXPECT_FALSE(sample_resources_once(nullptr, false, *retrieval_, false).cpu_percent.has_value());

  const auto stat = dir_ / "stat";
  const long ticks = sysconf(_SC_CLK_TCK);
  testing::write_text(stat, stat_line(ticks, ticks));
  auto probe = local_retrieval::probe_process_snapshot(clock_, stat);
  ASSERT_TRUE(probe.has_value());
  // Two seconds of processor time in ten seconds: a fifth of one core.
  clock_.advance(10s);
  testing::write_text(stat, stat_line(2 * ticks, 2 * ticks));
  EXPECT_DOUBLE_EQ(sample_resources_once(&*probe, false, *retrieval_, false).cpu_percent.value_or(-1), 20.0);
  // No time since the last reading, then an unreadable and a missing entry.
  EXPECT_FALSE(sample_resources_once(&*probe, false, *retrieval_, false).cpu_percent.has_value());
  clock_.advance(10s);
  testing::write_text(stat, "4242 (brisvander) S 1 2 3\n");
  EXPECT_FALSE(sample_resources_once(&*probe, false, *retrieval_, false).cpu_percent.has_value());
  std::filesystem::remove(stat);
  clock_.advance(10s);
  EXPECT_FALSE(sample_resources_once(&*probe, false, *retrieval_, false).cpu_percent.has_value());
}

TEST_F(ResourceSampler, EachTurnEmitsTheSampleAfterItsPeriod) {
  ASSERT_TRUE(retrieval_);
  std::atomic<bool> stop{false};
  TurnSleeper sleeper(clock_, stop, 2);
  bool live = false;
  ResourceInputs inputs;
  inputs.live_session_active = [&] { return std::exchange(live, true); };
  inputs.low_memory = [] { return true; };
  EventLog log;
  const Instant start = clock_.now();
  sample_resources(stop, kResourceSamplePeriod, sleeper, std::nullopt, *retrieval_, inputs, log.emitter());
  EXPECT_EQ(clock_.now() - start, 3 * kResourceSamplePeriod);  // two turns, then the stopping sleep
  ASSERT_EQ(log.events.size(), 2u);
  EXPECT_EQ(log.events[0].event, "desktop-resource-sample-event");
  EXPECT_EQ(
      log.events[0].text,
      R"({"cpuPercent":null,"lowRamMode":true,)"
      R"("modelsResident":{"embedder":false,"reranker":false,"answerCheck":false,"vad":false,"asr":false},)"
      R"("modelLoads":{"embedder":{"longestLoadMs":null,"quickReloads":0},)"
      R"("reranker":{"longestLoadMs":null,"quickReloads":0},"answerCheck":{"longestLoadMs":null,"quickReloads":0}}})");
  EXPECT_EQ(log.events[1].payload["modelsResident"]["vad"], true);
  EXPECT_EQ(log.events[1].payload["modelsResident"]["asr"], true);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop

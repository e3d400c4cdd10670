// Metering of drained batches: level, peak, clipped samples, signal time,
// and the loopback's first heard sample.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "cleaning/cleaning_fixture.hpp"

namespace bv::live::testing {
namespace {
namespace BV_UNITY_ID {

TEST(Metering, BatchLevelPeakAndClippedSamples) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> batch;
    float level_dbfs, peak;
    std::uint64_t clipped;
  } cases[] = {
      {"zeros", std::vector<float>(960, 0.0f), -100.0f, 0.0f, 0},
      // The infinity counts as 0: mean square (0.995² + 0.99²) / 3.
      {"infinity and two clipped", {inf, 0.995f, -0.99f}, float(20 * std::log10(std::sqrt((0.995 * 0.995 + 0.99 * 0.99) / 3))), 0.995f, 2},
      {"not a number and minus infinity", {nan, -inf, 0.5f, -0.5f}, float(20 * std::log10(std::sqrt(0.5 * 0.5 / 2))), 0.5f, 0},
      {"full scale", {1.0f, -1.0f}, 0.0f, 1.0f, 2},
      {"below the floor", {1e-7f, -1e-7f}, -100.0f, 1e-7f, 0},
      {"empty", {}, -100.0f, 0.0f, 0},
  };
  for (const auto& c : cases) {
    const BatchLevel level = measure_batch(c.batch);
    EXPECT_NEAR(level.level_dbfs, c.level_dbfs, 1e-4) << c.name;
    EXPECT_FLOAT_EQ(level.peak, c.peak) << c.name;
    EXPECT_EQ(level.clipped, c.clipped) << c.name;
  }
}

TEST(Metering, MeterKeepsTheLastSignalTimeAndAddsClippedSamples) {
  SourceMeter meter;
  meter_batch(meter, std::vector<float>{0.0001f, 0.995f}, 1000);
  EXPECT_EQ(meter.last_signal_us.load(), 1000);
  EXPECT_EQ(meter.clipped_samples.load(), 1u);
  // Zeros: -100 dBFS, peak 0, nothing clipped, no new signal time.
  meter_batch(meter, std::vector<float>(320, 0.0f), 2000);
  EXPECT_EQ(meter.level_dbfs.load(), -100.0f);
  EXPECT_EQ(meter.peak.load(), 0.0f);
  EXPECT_EQ(meter.clipped_samples.load(), 1u);
  EXPECT_EQ(meter.last_signal_us.load(), 1000);
  // Just below 0.0001 is no signal either.
  meter_batch(meter, std::vector<float>{0.000099f}, 3000);
  EXPECT_EQ(meter.last_signal_us.load(), 1000);
  // A meter whose active flag was cleared is listening again from now.
  EXPECT_TRUE(meter.active.load());
  meter.active.store(false);
  meter_batch(meter, std::vector<float>{0.5f}, 4000);
  EXPECT_TRUE(meter.active.load());
  EXPECT_EQ(meter.listening_since_us.load(), 4000);
}

TEST(Metering, LoopbackIsHeardAtTheFirstSampleAboveOneMillionth) {
  run_in_child([&] {
    CleaningBench bench;
    bench.loopback.source.sample_rate->store(0);  // metering needs no chain
    auto loopback = bench.worker(AudioSource::Loopback);
    EXPECT_TRUE(bench.meters->loopback.active.load());
    bench.loopback.write(std::vector<float>{0.0f, 0.000001f, -0.000001f});
    bench.clock.advance(kCleaningTick);
    loopback->tick();
    EXPECT_FALSE(bench.meters->loopback_heard.load());
    bench.loopback.write(std::vector<float>{0.0f, -0.0000011f});
    loopback->tick();
    EXPECT_TRUE(bench.meters->loopback_heard.load());

    // The microphone never marks the loopback as heard.
    CleaningBench other;
    other.mic.source.sample_rate->store(0);
    auto mic = other.worker(AudioSource::Mic);
    other.mic.write(std::vector<float>{0.5f});
    mic->tick();
    EXPECT_FALSE(other.meters->loopback_heard.load());
    EXPECT_GT(other.meters->mic.level_dbfs.load(), -100.0f);
  });
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::live::testing

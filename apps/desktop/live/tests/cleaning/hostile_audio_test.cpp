// Ten minutes of hostile audio on both sources with the echo reference:
// random levels, NaN and infinity bursts, huge values and capture format
// changes mid-stream never stop a cleaning thread.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "cleaning/cleaning_fixture.hpp"

namespace bv::live::testing {
namespace {
namespace BV_UNITY_ID {

TEST(HostileAudio, TenMinutesOfRandomAudioWithNanBurstsAndRateChanges) {
  run_in_child([&] {
    CleaningBench bench(16'000, 1);
    bench.with_echo_reference();
    auto mic = bench.worker(AudioSource::Mic, false);
    auto loopback = bench.worker(AudioSource::Loopback, false);
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    constexpr int kTicks = 10 * 60 * 50;
    std::vector<float> block;
    for (int t = 0; t < kTicks; ++t) {
      // Every 20 s the captures report another format; a chain keeps its own,
      // and the microphone's is rebuilt, at its capture's format of the
      // moment, for the loopback's.
      if (t % 1000 == 999) {
        const std::uint32_t rates[] = {16'000, 48'000, 44'100, 8'000, 0, 96'000};
        const std::uint16_t channels[] = {1, 2, 0, 6};
        bench.loopback.source.sample_rate->store(rates[(t / 1000) % 6]);
        bench.loopback.source.channels->store(channels[(t / 1000) % 4]);
        bench.mic.source.channels->store(channels[(t / 1000 + 1) % 4]);
        bench.mic.source.sample_rate->store(rates[(t / 1000 + 2) % 6]);
      }
      for (FakeCapture* capture : {&bench.mic, &bench.loopback}) {
        // Batches of any length, also not a whole number of frames.
        block.resize(std::uniform_int_distribution<std::size_t>(0, 900)(rng));
        const float level = std::pow(10.0f, unit(rng) * 3.0f);
        for (float& v : block) v = unit(rng) * level;
        if (t % 97 < 3) std::fill(block.begin(), block.end(), nan);
        if (t % 211 == 0 && !block.empty()) block[block.size() / 2] = (t % 2) ? inf : -inf;
        if (t % 503 == 0 && !block.empty()) block.front() = 3.0e38f;
        capture->write(block);
      }
      bench.clock.advance(kCleaningTick);
      mic->tick();
      loopback->tick();
    }
    mic->finish();
    loopback->finish();
    EXPECT_TRUE(std::isfinite(bench.meters->mic.level_dbfs.load()));
    EXPECT_TRUE(std::isfinite(bench.meters->loopback.level_dbfs.load()));
    EXPECT_GT(bench.meters->frames.load(), 10'000u) << "voice activity ran throughout";
    EXPECT_EQ(bench.meters->layer0_frames.load(), bench.meters->frames.load());
    EXPECT_GT(bench.meters->mic.clipped_samples.load(), 0u);
  });
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::live::testing

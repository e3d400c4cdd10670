// The end of a cleaning thread: its totals added once, the echo figures and
// their opt-in line, and the thread body's stop.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/testing/scoped_env.hpp"
#include "cleaning/cleaning_fixture.hpp"

namespace bv::live::testing {
namespace {
namespace BV_UNITY_ID {

// The worker is created after the first 500 samples are dropped and before the next 700, so the
// expected 350 frames show that drops are counted from the worker's creation. Counting every drop
// would give 1,200 samples, or 600 frames.
TEST(CleaningThreadEnd, AddsDropsPerFrameJitterAndGateTotalsOnce) {
  run_in_child([&] {
    CleaningBench bench(16'000, 2);
    bench.mic = FakeCapture(16'000, 2, bench.clock, 1'000);
    bench.mic.write(std::vector<float>(1'500, 0.1f));  // 500 dropped before the thread started
    // Preset figures tell merging from overwriting: the maximum keeps the larger of 9,000 and
    // 25,000 us, while the callback count adds up, 3 here plus the 2 gaps between the three
    // records.
    bench.meters->jitter_max_us = 9'000;                // the other source's figures
    bench.meters->jitter_callbacks = 3;
    auto& timing = *bench.mic.source.timing;
    timing.record();
    bench.clock.advance(std::chrono::milliseconds(20));
    timing.record();
    bench.clock.advance(std::chrono::milliseconds(45));
    timing.record();  // 25 ms late
    auto mic = bench.worker(AudioSource::Mic);
    bench.mic.write(std::vector<float>(700, 0.1f));  // the ring is full: 700 more dropped
    for (int i = 0; i < 20; ++i) {
      bench.clock.advance(kCleaningTick);
      mic->tick();
      // This write follows the tick that drains the ring, so its 640 samples fit in the 1,000 and
      // add nothing to the drop count.
      bench.mic.write(std::vector<float>(640, 0.01f));
    }
    mic->finish();
    // A repeated finish must change nothing. If it added again, the drops would read 700 and the
    // callbacks 7.
    mic->finish();
    EXPECT_EQ(bench.meters->dropped_frames.load(), 350u) << "700 samples of 2 channels";
    EXPECT_EQ(bench.meters->jitter_max_us.load(), 25'000u);
    EXPECT_EQ(bench.meters->jitter_callbacks.load(), 5u);
    // Without this check the two equalities below would also hold for a worker that processed
    // nothing, as 0 equals 0.
    EXPECT_GT(bench.meters->frames.load(), 0u);
    EXPECT_EQ(bench.meters->layer0_frames.load(), bench.meters->frames.load());
    EXPECT_EQ(bench.meters->layer0_rejected.load(), bench.meters->frames.load()) << "no speech: every frame rejected";
  });
}

TEST(CleaningThreadEnd, EchoFiguresAreStoredAndTheirLineWrittenOnlyWithDiagnostics) {
  run_in_child([&] {
    // The cast gives the null entry the same type as the two literals, which the braced list needs
    // to deduce one element type.
    for (const char* diagnostics : {"1", "0", static_cast<const char*>(nullptr)}) {
      bv::testing::ScopedEnv env("BRISVANDER_DIAGNOSTICS", diagnostics);
      CleaningBench bench;
      bench.with_echo_reference();
      bench.echo->dropped() = 42;
      bench.mic.source.sample_rate->store(0);  // no chain: every figure is absent
      auto mic = bench.worker(AudioSource::Mic);
      auto loopback = bench.worker(AudioSource::Loopback);
      // Capture starts once both workers exist, so the text holds only what the two finish calls
      // write.
      StderrToFile captured;
      mic->finish();
      loopback->finish();
      const std::string err = captured.take();
      const bool on = diagnostics != nullptr && std::string(diagnostics) == "1";
      // The whole text is compared, so a second line from the other worker's finish would fail the
      // test too.
      EXPECT_EQ(err, on ? "[TB-20] dropped 42 erle None delay None\n" : "") << (diagnostics ? diagnostics : "unset");
      const auto stats = bench.echo_stats->lock();
      // The stored figures are checked in all three rounds, because they do not depend on the
      // diagnostics setting.
      EXPECT_EQ((*stats)->reference_dropped, 42u);
      EXPECT_FALSE((*stats)->erle_db);
    }
  });
}

TEST(CleaningThreadEnd, EchoLineCarriesTheChainFigures) {
  run_in_child([&] {
    bv::testing::ScopedEnv env("BRISVANDER_DIAGNOSTICS", "1");
    CleaningBench bench;
    bench.with_echo_reference();
    auto mic = bench.worker(AudioSource::Mic);
    // The format line is expected in the captured text, so capture has to begin before the first
    // tick.
    StderrToFile captured;
    for (int i = 0; i < 100; ++i) {
      bench.clock.advance(kCleaningTick);
      bench.mic.write(std::vector<float>(320, 0.01f));
      mic->tick();
    }
    mic->finish();
    const std::string err = captured.take();
    EXPECT_NE(err.find("[TB-20] mic 16000 Hz x1, reference 16000 Hz x1\n"), std::string::npos) << err;
    // Only the start of the line is matched, as the figures after it come from the running chain.
    EXPECT_NE(err.find("[TB-20] dropped 0 erle "), std::string::npos) << err;
  });
}

TEST(CleaningThreadEnd, ThreadBodyStoppedBeforeItsFirstTickOnlyAddsItsTotals) {
  run_in_child([&] {
    CleaningBench bench;
    bench.mic.write(std::vector<float>(320, 0.5f));
    bench.stop->store(true);
    bench.clock.advance(std::chrono::seconds(3));
    // The body runs on the test's own thread and returns because the flag is already set. It still
    // marks the source active and stores the listening time, 3 s after the live clock's start.
    live_dsp_thread(load_vad(), bench.args(AudioSource::Mic));
    EXPECT_TRUE(bench.meters->mic.active.load());
    EXPECT_EQ(bench.meters->mic.listening_since_us.load(), 3'000'000);
    EXPECT_EQ(bench.mic.source.ring->available(), 320u) << "no tick drained the ring";

    // A spawned thread on the real clock ends once the flag is set.
    CleaningBench running;
    LiveDspArgs args = running.args(AudioSource::Loopback);
    args.clock = &system_clock();
    args.sleeper = &system_sleeper();
    // The start instant must come from the same clock the thread reads, so it is replaced along
    // with the clock and the sleeper.
    args.live_clock = system_clock().now();
    std::thread thread = spawn_live_dsp_thread(load_vad(), std::move(args));
    running.loopback.write(std::vector<float>(320, 0.5f));
    while (running.loopback.source.ring->available() != 0) std::this_thread::yield();
    // The flag is set only after the ring has been seen empty. Set earlier, it could end the
    // thread before its first tick, and the peak would never be measured.
    running.stop->store(true);
    thread.join();
    EXPECT_GT(running.meters->loopback.peak.load(), 0.4f);
  });
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::live::testing

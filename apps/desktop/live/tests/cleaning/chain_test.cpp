// The chain of a cleaning thread: an unknown capture rate, the microphone's
// rebuilds for the echo reference's format, failing pushes, and the pause.
#include <gtest/gtest.h>

#include <vector>

#include "base/testing/scoped_env.hpp"
#include "cleaning/cleaning_fixture.hpp"

namespace bv::live::testing {
namespace {
namespace BV_UNITY_ID {

constexpr std::uint32_t kRate = 16'000;

// A linear congruential generator, so the same seed gives the same samples on every run. The
// 32-bit product wraps by design. The top 24 bits fit a float exactly: x >> 8 of 2^23 becomes 0.5,
// then 0.0, and the output stays within [-amplitude, amplitude).
std::vector<float> noise(std::size_t n, float amplitude, unsigned seed = 3) {
  std::vector<float> out(n);
  std::uint32_t x = seed;
  for (float& v : out) {
    x = x * 1664525u + 1013904223u;
    v = amplitude * (static_cast<float>(x >> 8) / float(1u << 24) * 2.0f - 1.0f);
  }
  return out;
}

TEST(CleaningChain, CaptureWithoutARateOfAHundredHertzGetsNoChainAndSendsNothing) {
  run_in_child([&] {
    // 99 is the last rate below the bound. Each rate gets a new bench, so counts from one cannot
    // hide in the other.
    for (const std::uint32_t rate : {0u, 99u}) {
      CleaningBench bench;
      bench.mic.source.sample_rate->store(rate);
      // With the own-speech gate off, a microphone without speech of its own may still send, so
      // the empty push list must come from the missing chain.
      auto mic = bench.worker(AudioSource::Mic, false);
      (*bench.tracker->lock())->note_speech(0);  // someone speaks: audio would be sent
      for (int i = 0; i < 50; ++i) {
        bench.clock.advance(kCleaningTick);
        // 320 samples are 20 ms at 16 kHz; the loop index as seed makes each block different.
        bench.mic.write(noise(320, 0.3f, i));
        mic->tick();
        EXPECT_GT(bench.meters->mic.level_dbfs.load(), -100.0f) << "metering goes on";
      }
      EXPECT_FALSE(mic->chain()) << rate;
      EXPECT_TRUE(bench.recorder->pushes.empty()) << rate;
      EXPECT_EQ(bench.meters->frames.load(), 0u) << rate;
    }
  });
}

// The bench is built with the fixture, but the worker stays null until start() runs, so each test
// calls start() first, inside its child. The bench is declared before the worker, which keeps a
// raw pointer to its clock and must be destroyed first.
class MicReference : public ::testing::Test {
 protected:
  CleaningBench bench;
  std::unique_ptr<LiveDspWorker> mic;
  // In the test's child: the engine is loaded there.
  void start() {
    bench.loopback.source.sample_rate->store(48'000);
    bench.loopback.source.channels->store(2);
    // Has to come before the worker is made: args() copies the echo pointer as it is then, and a
    // worker made earlier would hold null.
    bench.with_echo_reference();
    mic = bench.worker(AudioSource::Mic);
  }
  void tick() {
    bench.clock.advance(kCleaningTick);
    bench.mic.write(noise(320, 0.05f));
    mic->tick();
  }
};

TEST_F(MicReference, LoopbackFormatChangeRebuildsTheChainAndDiscardsTheQueuedReference) {
  run_in_child([&] {
    start();
    tick();
    ASSERT_TRUE(mic->chain_has_reference());
    EXPECT_EQ(mic->chain()->reference_rate(), 48'000u);
    // Without a change, reference audio reaches the chain.
    bench.echo->push(noise(48'000, 0.2f));  // 0.5 s of stereo
    tick();
    EXPECT_GT(mic->chain()->reference_queued(), 0u);

    // Pushed while the rate still reads 48,000, so these samples are queued in the old format when
    // the next tick meets the new one.
    bench.echo->push(noise(48'000, 0.2f));
    bench.loopback.source.sample_rate->store(44'100);
    tick();
    ASSERT_TRUE(mic->chain_has_reference());
    EXPECT_EQ(mic->chain()->reference_rate(), 44'100u);
    EXPECT_EQ(mic->chain()->reference_queued(), 0u) << "the queued reference was in the old format";
    EXPECT_EQ(bench.echo->queued(), 0u);

    // A channel change rebuilds too (a new chain counts its capture from 0);
    // a reference rate that falls away leaves the chain alone.
    for (int i = 0; i < 5; ++i) tick();
    // The last rebuild left a chain with a single tick of capture. The five further ticks put the
    // position well above what one tick gives, so a lower value after the next tick can only mean
    // a new chain.
    const std::uint64_t before = mic->chain()->capture_position();
    bench.loopback.source.channels->store(1);
    tick();
    EXPECT_LT(mic->chain()->capture_position(), before);
    EXPECT_EQ(mic->chain()->reference_rate(), 44'100u);
    const std::uint64_t rebuilt = mic->chain()->capture_position();
    bench.loopback.source.sample_rate->store(0);
    tick();
    // A chain built while the rate is 0 has no reference, as the next test shows, so still having
    // one means the old chain was kept.
    EXPECT_TRUE(mic->chain_has_reference());
    EXPECT_GE(mic->chain()->capture_position(), rebuilt);
  });
}

TEST(CleaningChain, MicChainBuiltBeforeTheLoopbackRateIsRebuiltWithTheReferenceOnTheNextTick) {
  run_in_child([&] {
    CleaningBench bench;
    bench.loopback.source.sample_rate->store(0);
    bench.with_echo_reference();
    auto mic = bench.worker(AudioSource::Mic);
    for (int i = 0; i < 3; ++i) {
      bench.clock.advance(kCleaningTick);
      bench.mic.write(noise(320, 0.05f));
      mic->tick();
    }
    ASSERT_TRUE(mic->chain());
    EXPECT_FALSE(mic->chain_has_reference());
    // The worker was given only the microphone's capture. It can learn this rate only through the
    // echo reference, which was made from the same shared atomic.
    bench.loopback.source.sample_rate->store(48'000);
    bench.clock.advance(kCleaningTick);
    bench.mic.write(noise(320, 0.05f));
    mic->tick();
    EXPECT_TRUE(mic->chain_has_reference());
    EXPECT_EQ(mic->chain()->reference_rate(), 48'000u);
  });
}

TEST(CleaningChain, SystemAudioThreadFeedsTheEchoReference) {
  run_in_child([&] {
    CleaningBench bench;
    bench.with_echo_reference();
    auto loopback = bench.worker(AudioSource::Loopback);
    bench.clock.advance(kCleaningTick);
    bench.loopback.write(noise(320, 0.2f));
    loopback->tick();
    // No microphone worker exists here to drain the queue, so the whole 320-sample mono batch is
    // still in it.
    EXPECT_EQ(bench.echo->queued(), 320u);
    EXPECT_FALSE(bench.echo->draining().load());
    EXPECT_FALSE(loopback->chain_has_reference()) << "only the microphone takes the reference";
  });
}

TEST(CleaningChain, FailingPushWritesItsLineAndTheNextChunkStillGoesOut) {
  run_in_child([&] {
    bv::testing::ScopedEnv diagnostics("BRISVANDER_DIAGNOSTICS", "1");
    CleaningBench bench;
    // Push number 0, the first call, fails; number 1 is recorded.
    bench.recorder->failing = {0};
    auto mic = bench.worker(AudioSource::Mic, false);
    (*bench.tracker->lock())->note_speech(0);
    bench.clock.advance(kCleaningTick);
    bench.mic.write(noise(640, 0.05f));
    // Redirected only after the worker is built, so that nothing printed during loading can stand
    // before the line checked below.
    StderrToFile captured;
    mic->tick();
    bench.clock.advance(kCleaningTick);
    bench.mic.write(noise(320, 0.05f));
    mic->tick();
    const std::string err = captured.take();
    // rfind with position 0 matches only at the start of the text, which makes this a prefix test.
    EXPECT_EQ(err.rfind("[TB-07] Mic ", 0), 0u) << err;
    EXPECT_NE(err.find("the socket closed"), std::string::npos) << err;
    // Failed calls are counted too. Two calls and one recorded push, stamped with the second
    // tick's time, show that the failed chunk was not sent again.
    EXPECT_EQ(bench.recorder->calls, 2u);
    EXPECT_EQ(bench.recorder->pushes.size(), 1u);
    EXPECT_EQ(bench.recorder->pushes[0].at_us, bench.now_us());
  });
}

TEST(CleaningChain, PauseKeepsMeteringAndResumesWithTheSameChain) {
  run_in_child([&] {
    CleaningBench bench;
    bench.with_echo_reference();
    auto mic = bench.worker(AudioSource::Mic, false);
    auto loopback = bench.worker(AudioSource::Loopback, false);
    (*bench.tracker->lock())->note_speech(0);
    auto step = [&](float amplitude) {
      bench.clock.advance(kCleaningTick);
      bench.mic.write(noise(320, amplitude));
      // Another seed than the microphone's default 3, so the system audio is not a copy of the
      // microphone's signal.
      bench.loopback.write(noise(320, amplitude, 9));
      mic->tick();
      loopback->tick();
    };
    for (int i = 0; i < 25; ++i) step(0.05f);
    ASSERT_TRUE(mic->chain());
    const auto* chain = &*mic->chain();
    const std::uint64_t position = mic->chain()->capture_position();
    const std::size_t pushed = bench.recorder->pushes.size();
    const std::uint64_t frames = bench.meters->frames.load();
    // A running total, unlike queued(), which falls as the microphone's chain takes the reference.
    const std::uint64_t referenced = bench.echo->frames_pushed();
    ASSERT_GT(pushed, 0u);

    bench.paused->store(true);
    // The amplitudes go up and down, so a peak held over from a louder tick would fail. The
    // largest of 320 evenly spread samples lies close to the amplitude, hence the 5% tolerance.
    for (float amplitude : {0.01f, 0.3f, 0.02f, 0.5f}) {
      step(amplitude);
      EXPECT_NEAR(bench.meters->mic.peak.load(), amplitude, amplitude * 0.05f) << "levels keep moving";
    }
    EXPECT_EQ(mic->chain()->capture_position(), position) << "nothing reached the chain";
    EXPECT_EQ(bench.recorder->pushes.size(), pushed) << "nor the session";
    EXPECT_EQ(bench.meters->frames.load(), frames) << "nor the voice activity model";
    EXPECT_EQ(bench.echo->frames_pushed(), referenced) << "nor the echo reference";

    bench.paused->store(false);
    for (int i = 0; i < 10; ++i) step(0.05f);
    EXPECT_EQ(&*mic->chain(), chain);
    // A new chain would have only these ten ticks behind it, fewer than the 25 before the pause,
    // so passing the old position shows that the count went on.
    EXPECT_GT(mic->chain()->capture_position(), position);
    EXPECT_GT(bench.recorder->pushes.size(), pushed);
    EXPECT_GT(bench.echo->frames_pushed(), referenced);
  });
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::live::testing

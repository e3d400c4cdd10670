// The echo reference queue and the microphone's alignment with it, on a
// manual clock.
#include "live/echo_reference.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <type_traits>

#include "audio-capture/capture.hpp"

namespace bv::live {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;

// The reference reads the loopback capture's own cells.
static_assert(std::is_same_v<RateCell, std::decay_t<decltype(std::declval<audio_capture::CaptureHandle&>().sample_rate())>>);
// EchoReference takes its rate and channel count as shared cells. If the capture handle's cell
// type changed, its cells could no longer be handed over directly, and the build stops here.
static_assert(
    std::is_same_v<ChannelsCell, std::decay_t<decltype(std::declval<audio_capture::CaptureHandle&>().channels())>>);

// The order of the members matters: ref is built from the three above it, and members are
// initialised in the order of declaration. Tests change the format by storing into the cells, with
// ref already built.
struct Loopback {
  RateCell rate = std::make_shared<std::atomic<std::uint32_t>>(48000);
  ChannelsCell channels = std::make_shared<std::atomic<std::uint16_t>>(2);
  ManualClock clock;
  EchoReference ref{rate, channels, clock};
};

// A sample's value is its position, so the values that come out show which samples were kept. The
// largest used here, 2,879,999, is still exact in a float.
std::vector<float> ramp(std::size_t n, float start = 0.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

// The limit is 48,000 x 2 x 5 = 480,000 samples. 300 pushes of 1,920 make 576,000, so 96,000 are
// dropped, yet the 288,000 frames pushed include the dropped ones.
TEST(EchoReference, KeepsFiveSecondsOfWholeFrames) {
  Loopback lb;
  for (int i = 0; i < 300; ++i) lb.ref.push(std::vector<float>(1920, 0.1f));  // 6 s of 48 kHz stereo
  EXPECT_EQ(lb.ref.queued(), 480000u);
  EXPECT_EQ(lb.ref.dropped().load(), 96000u);
  EXPECT_EQ(lb.ref.frames_pushed(), 288000u);

  // One flood: still five seconds, the newest ones.
  lb.ref.push(ramp(48000 * 2 * 30));
  // The old contents check that drain replaces what the buffer held instead of adding to it.
  std::vector<float> out{1.0f, 2.0f};
  lb.ref.drain(out);
  ASSERT_EQ(out.size(), 480000u);
  EXPECT_EQ(out.back(), float(48000 * 2 * 30 - 1));
  EXPECT_EQ(out.front(), float(48000 * 2 * 25));
  EXPECT_EQ(lb.ref.queued(), 0u);
}

TEST(EchoReference, PartialFrameIsCountedOutAndNotQueued) {
  Loopback lb;
  // Five stereo samples are two frames and a half. Queuing the odd sample would swap left and
  // right in whatever is pushed next.
  lb.ref.push(ramp(5));
  EXPECT_EQ(lb.ref.frames_pushed(), 2u);
  std::vector<float> out;
  lb.ref.drain(out);
  EXPECT_EQ(out, (std::vector<float>{0, 1, 2, 3}));
}

TEST(EchoReference, ZeroChannelsCountAsOneAndLastPushIsStamped) {
  Loopback lb;
  lb.channels->store(0);
  EXPECT_EQ(lb.ref.last_push(), 0u);
  lb.clock.advance(1500us);
  lb.ref.push(ramp(3));
  EXPECT_EQ(lb.ref.frames_pushed(), 3u);
  // The stamp is the time in microseconds plus one, 1,500 + 1, which leaves 0 free to mean that
  // nothing was ever pushed.
  EXPECT_EQ(lb.ref.last_push(), 1501u);
}

TEST(EchoReference, DrainKeepsOrderAcrossWrapAround) {
  Loopback lb;
  lb.rate->store(100);  // limit: 1000 samples
  lb.channels->store(2);
  float next = 0;
  std::vector<float> all;
  for (int round = 0; round < 5; ++round) {
    // Three pushes make 900 samples, under the limit of 1,000, so no round drops any and the
    // values must run on without a gap through the five rounds.
    for (int i = 0; i < 3; ++i) {
      auto b = ramp(300, next);
      next += 300;
      lb.ref.push(b);
    }
    std::vector<float> out;
    lb.ref.drain(out);
    all.insert(all.end(), out.begin(), out.end());
  }
  ASSERT_EQ(all.size(), 4500u);
  for (std::size_t i = 1; i < all.size(); ++i) ASSERT_EQ(all[i], all[i - 1] + 1) << i;
}

TEST(EchoReference, ConcurrentPushAndDrainLoseNothingUncounted) {
  Loopback lb;
  lb.rate->store(1000);  // a small limit, so the flood also drops
  std::atomic<bool> done{false};
  std::uint64_t drained = 0;
  std::thread reader([&] {
    std::vector<float> buf;
    while (!done.load()) {
      lb.ref.drain(buf);
      drained += buf.size();
    }
    // The flag is set after the last push, so this drain picks up what arrived since the loop's
    // last one. Without it those samples would be neither drained nor counted as dropped.
    lb.ref.drain(buf);
    drained += buf.size();
  });
  for (int i = 0; i < 20000; ++i) lb.ref.push(std::vector<float>(64, 0.5f));
  done = true;
  reader.join();
  EXPECT_EQ(drained + lb.ref.dropped().load(), 20000u * 64u);
  EXPECT_EQ(lb.ref.frames_pushed(), 20000u * 32u);
}

// The microphone runs at 48 kHz mono in these cases; the loopback at 48 kHz stereo.
struct Align : ::testing::Test {
  Loopback lb;
  MicAlignQueue q;
  AlignResult step(std::span<const float> mic) { return align_echo_reference(q, mic, 48000, 1, lb.ref, lb.clock.now()); }
};

TEST_F(Align, BatchAheadOfTheReferenceWaitsThenSkipsWhenTheReferenceFallsSilent) {
  auto ring = std::make_shared<audio_capture::RingBuffer>(1024);
  lb.ref.with_loopback_ring(ring);
  // 9,600 stereo samples are 4,800 frames, half of what the microphone batch below needs, so the
  // batch has to wait.
  lb.ref.push(std::vector<float>(9600, 0.0f));  // 0.1 s of reference
  lb.clock.advance(150ms);
  const auto mic = ramp(9600);  // 0.2 s of microphone audio
  auto held = step(mic);
  EXPECT_TRUE(held.samples.empty());
  EXPECT_FALSE(held.skipped);
  EXPECT_EQ(q.queued_frames(), 9600u);

  lb.clock.advance(50ms);  // exactly 200 ms since the push: still live
  EXPECT_TRUE(step({}).samples.empty());

  // Past 200 ms, but the system-audio thread is draining, or its ring holds audio: still live.
  lb.clock.advance(1ms);
  lb.ref.draining() = true;
  EXPECT_TRUE(step({}).samples.empty());
  lb.ref.draining() = false;
  ring->write(std::vector<float>(8, 0.0f));
  EXPECT_TRUE(step({}).samples.empty());
  std::vector<float> sink;
  // Emptying the ring removes the last sign of life. The clock still stands at 201 ms after the
  // push, so the next step gives up waiting.
  ring->drain_into(sink);

  auto released = step({});
  EXPECT_TRUE(released.skipped);
  EXPECT_EQ(released.samples, mic);
  // The batch needed 0.2 s of reference and 0.1 s had come; the missing 0.1 s is added to the
  // offset.
  EXPECT_DOUBLE_EQ(q.offset(), 0.1);
  EXPECT_EQ(q.queued_frames(), 0u);
  EXPECT_EQ(q.released_frames(), 9600u);
}

TEST_F(Align, NeverPushedReferenceIsNotLive) {
  auto out = step(ramp(960));
  EXPECT_TRUE(out.skipped);
  EXPECT_EQ(out.samples.size(), 960u);
  // The whole batch went out without any reference: 960 / 48,000 = 0.02 s.
  EXPECT_DOUBLE_EQ(q.offset(), 0.02);
}

TEST_F(Align, MoreThanASecondQueuedReleasesTheOldestBatch) {
  lb.ref.draining() = true;  // live, yet no reference arrives
  for (int i = 0; i < 5; ++i) {
    // The fifth batch brings the queue to exactly 1.0 s, which is still allowed. The sixth makes
    // 1.2 s, so batch 0 goes out, and from then on each new batch pushes out one old one.
    auto out = step(ramp(9600, float(i * 9600)));  // 0.2 s each: up to 1.0 s queued
    EXPECT_TRUE(out.samples.empty()) << i;
  }
  for (int i = 5; i < 9; ++i) {
    auto out = step(ramp(9600, float(i * 9600)));
    ASSERT_EQ(out.samples.size(), 9600u) << i;
    EXPECT_EQ(out.samples.front(), float((i - 5) * 9600));  // the oldest held batch
    EXPECT_FALSE(out.skipped);
  }
  EXPECT_EQ(q.chunks(), 5u);
}

TEST_F(Align, CallWithoutNewSamplesReleasesWhatTheReferenceNowCovers) {
  lb.ref.draining() = true;
  EXPECT_TRUE(step(ramp(4800)).samples.empty());
  EXPECT_TRUE(step(ramp(4800, 4800)).samples.empty());
  // 9,600 stereo samples and 4,800 mono ones both last 0.1 s, so each push releases one batch.
  lb.ref.push(std::vector<float>(9600, 0.0f));  // 0.1 s: covers the first batch only
  auto first = step({});
  EXPECT_EQ(first.samples, ramp(4800));
  lb.ref.push(std::vector<float>(9600, 0.0f));
  auto second = step({});
  EXPECT_EQ(second.samples, ramp(4800, 4800));
  EXPECT_FALSE(first.skipped || second.skipped);
}

TEST_F(Align, PartialFrameBatchIsRefusedWhole) {
  lb.ref.push(std::vector<float>(96000, 0.0f));  // 1 s of reference
  // Seven samples are no whole number of stereo frames. Unlike a push to the reference, which
  // keeps the whole frames, the batch is refused entirely and leaves nothing queued to disturb the
  // next one.
  auto out = align_echo_reference(q, ramp(7), 48000, 2, lb.ref, lb.clock.now());
  EXPECT_TRUE(out.refused);
  EXPECT_TRUE(out.samples.empty());
  EXPECT_EQ(q.queued_frames(), 0u);
  auto ok = align_echo_reference(q, ramp(8), 48000, 2, lb.ref, lb.clock.now());
  EXPECT_FALSE(ok.refused);
  EXPECT_EQ(ok.samples, ramp(8));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::live

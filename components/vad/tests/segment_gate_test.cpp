// The segment gate: flatness, length limits, repeats and frame counts.
#include <cmath>
#include <limits>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

#include "vad/model.hpp"

namespace bv::vad {
namespace {
namespace BV_UNITY_ID {

// Feeds generated 16 kHz signals to SegmentGate and checks the verdicts and frame counters, then
// tests FlatnessMeter and segment_fingerprint alone. voiced(), white_noise() and tone() return
// whole frames, and speak() pushes them as speech and closes them with one silent frame, which
// adds one to both counters. The gates use the default SegmentGateConfig, so the expected numbers
// rest on its limits and must follow if those change.
constexpr float kSpeech = 0.9F;
constexpr float kSilence = 0.1F;

// A voiced sound: a 150 Hz fundamental with falling harmonics (flatness near 0).
std::vector<float> voiced(std::size_t frames, float level = 0.3F, float f0 = 150.0F) {
  std::vector<float> s(frames * kFrameSamples);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const float t = static_cast<float>(i) / 16'000.0F;
    float v = 0.0F;
    // Five harmonics at 150, 300, 450, 600 and 750 Hz by default, each weighted 1/h. The weights
    // sum to about 2.28, so after halving, a level of 0.3 peaks below 0.35.
    for (int h = 1; h <= 5; ++h) v += std::sin(2.0F * std::numbers::pi_v<float> * f0 * h * t) / h;
    s[i] = level * v / 2.0F;
  }
  return s;
}

std::vector<float> white_noise(std::size_t frames, unsigned seed = 7) {
  // A fixed seed gives the same noise on every run, so the flatness checks do not vary.
  std::mt19937 rng(seed);
  std::normal_distribution<float> n(0.0F, 0.2F);
  std::vector<float> s(frames * kFrameSamples);
  for (float& v : s) v = n(rng);
  return s;
}

std::vector<float> tone(std::size_t frames, float hz = 440.0F) {
  std::vector<float> s(frames * kFrameSamples);
  for (std::size_t i = 0; i < s.size(); ++i) {
    s[i] = 0.4F * std::sin(2.0F * std::numbers::pi_v<float> * hz * static_cast<float>(i) / 16'000.0F);
  }
  return s;
}

// Pushes the samples as speech frames and closes them with one non-speech frame.
std::optional<SegmentVerdict> speak(SegmentGate& gate, const std::vector<float>& samples) {
  // The samples must fill whole frames, since subspan may not reach past the end.
  for (std::size_t at = 0; at < samples.size(); at += kFrameSamples) {
    gate.push(std::span(samples).subspan(at, kFrameSamples), kSpeech);
  }
  const std::vector<float> quiet(kFrameSamples, 0.0F);
  gate.push(quiet, kSilence);
  return gate.last_verdict();
}

TEST(SegmentGate, LengthLimitsDecideVoicedSegments) {
  struct Case {
    std::size_t frames;
    SegmentVerdict verdict;
    std::uint64_t rejected;  // the segment's frames when rejected, plus the closing frame
  };
  // The steps lie on both sides of the limits: 12 frames last 384 ms and 13 last 416 ms, 21 last
  // 672 ms and 22 last 704 ms. Twelve rejected frames plus the closing one make 13; an accepted
  // segment leaves only the closing frame.
  const Case cases[] = {
      {1, SegmentVerdict::TooShort, 2},  {12, SegmentVerdict::TooShort, 13}, {13, SegmentVerdict::Short, 14},
      {20, SegmentVerdict::Short, 21},   {21, SegmentVerdict::Short, 22},    {22, SegmentVerdict::Accepted, 1},
      {300, SegmentVerdict::Accepted, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    // A new gate for each case keeps fingerprints and counters from carrying over.
    SegmentGate gate(SegmentGateConfig{});
    EXPECT_EQ(speak(gate, voiced(c.frames)), c.verdict);
    EXPECT_EQ(gate.frames_seen(), c.frames + 1);
    EXPECT_EQ(gate.frames_rejected(), c.rejected);
  }
}

TEST(SegmentGate, TheSameSegmentTwiceIsARepeatUntilItLeavesTheRing) {
  SegmentGate gate(SegmentGateConfig{});
  const std::vector<float> once = voiced(22);
  EXPECT_EQ(speak(gate, once), SegmentVerdict::Accepted);
  EXPECT_EQ(speak(gate, once), SegmentVerdict::Repeat);
  // The first closing frame, the 22 frames of the repeat and the second closing frame.
  EXPECT_EQ(gate.frames_rejected(), 1u + 22u + 1u);
  // 31 other segments keep it in the ring of 32; the 32nd pushes it out.
  for (int i = 0; i < 32; ++i) {
    // The levels rise from 0.05 to 0.67 in steps of 0.02 and pass from 0.29 to 0.31, so none
    // equals the 0.3 of the first segment.
    ASSERT_EQ(speak(gate, voiced(22, 0.05F + 0.02F * static_cast<float>(i))), SegmentVerdict::Accepted) << i;
    if (i == 30) {
      // This repeat does not move the old fingerprint forward in the ring, so the next new segment
      // still pushes it out.
      EXPECT_EQ(speak(gate, once), SegmentVerdict::Repeat);
    }
  }
  EXPECT_EQ(speak(gate, once), SegmentVerdict::Accepted);
}

TEST(SegmentGate, WhiteNoiseIsNoiseLikeAtAnyLengthAndAToneIsNot) {
  for (std::size_t frames : {1u, 3u, 12u, 22u, 100u}) {
    SCOPED_TRACE(frames);
    SegmentGate noise(SegmentGateConfig{});
    // One and three frames are also too short, so this verdict shows that flatness is judged
    // before length.
    EXPECT_EQ(speak(noise, white_noise(frames)), SegmentVerdict::NoiseLike);
    EXPECT_EQ(noise.frames_rejected(), frames + 1);
  }
  SegmentGate steady(SegmentGateConfig{});
  EXPECT_EQ(speak(steady, tone(22)), SegmentVerdict::Accepted);
  // TooShort rather than NoiseLike: the tone got past the flatness test and failed on its 384 ms.
  EXPECT_EQ(speak(steady, tone(12, 1000.0F)), SegmentVerdict::TooShort);
}

TEST(SegmentGate, CountsNonSpeechFramesAndRejectedSegments) {
  SegmentGate gate(SegmentGateConfig{});
  const std::vector<float> quiet(kFrameSamples, 0.0F);
  for (int i = 0; i < 10; ++i) gate.push(quiet, kSilence);
  EXPECT_EQ(gate.frames_seen(), 10u);
  EXPECT_EQ(gate.frames_rejected(), 10u);
  EXPECT_EQ(speak(gate, voiced(25)), SegmentVerdict::Accepted);
  // 10 quiet frames, 25 of speech and 1 closing frame make 36 seen; only the quiet and closing
  // ones, 11, are rejected.
  EXPECT_EQ(gate.frames_seen(), 36u);
  EXPECT_EQ(gate.frames_rejected(), 11u);
}

TEST(SegmentGate, FinishClosesOnlyAnOpenSegment) {
  SegmentGate gate(SegmentGateConfig{});
  gate.finish();
  EXPECT_EQ(gate.frames_seen(), 0u);
  EXPECT_EQ(gate.frames_rejected(), 0u);
  EXPECT_FALSE(gate.last_verdict());

  const std::vector<float> short_segment = voiced(5);
  for (std::size_t at = 0; at < short_segment.size(); at += kFrameSamples) {
    gate.push(std::span(short_segment).subspan(at, kFrameSamples), kSpeech);
  }
  gate.finish();  // no extra frame counted
  EXPECT_EQ(gate.frames_seen(), 5u);
  EXPECT_EQ(gate.frames_rejected(), 5u);
  EXPECT_EQ(gate.last_verdict(), SegmentVerdict::TooShort);
  // The segment is already closed, so its 5 frames must not be counted again.
  gate.finish();
  EXPECT_EQ(gate.frames_rejected(), 5u);
}

TEST(SegmentGate, ANaNProbabilityIsNonSpeech) {
  SegmentGate gate(SegmentGateConfig{});
  const std::vector<float> frame = voiced(1);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  gate.push(frame, nan);
  EXPECT_EQ(gate.frames_seen(), 1u);
  EXPECT_EQ(gate.frames_rejected(), 1u);
  // No segment was open, so there was nothing to judge.
  EXPECT_FALSE(gate.last_verdict());
  // A NaN after speech closes the segment like any other non-speech frame.
  for (int i = 0; i < 3; ++i) gate.push(frame, kSpeech);
  gate.push(frame, nan);
  EXPECT_EQ(gate.last_verdict(), SegmentVerdict::TooShort);
  EXPECT_EQ(gate.frames_rejected(), 1u + 3u + 1u);
  // The threshold itself is speech.
  gate.push(frame, 0.5F);
  // The single frame at the threshold opens a segment of 32 ms, which is rejected as too short.
  // finish() adds no closing frame, so the count grows by one.
  gate.finish();
  EXPECT_EQ(gate.frames_rejected(), 1u + 3u + 1u + 1u);
}

TEST(SegmentGate, NonFiniteSamplesGetAVerdict) {
  SegmentGate gate(SegmentGateConfig{});
  std::vector<float> samples = voiced(22);
  // Sample 100 lies inside the 2,048-sample flatness window and makes the flatness NaN; sample
  // 5000 lies beyond it and reaches only the fingerprint. The test asks for some verdict, not a
  // certain one.
  samples[100] = std::numeric_limits<float>::quiet_NaN();
  samples[5000] = std::numeric_limits<float>::infinity();
  const auto verdict = speak(gate, samples);
  ASSERT_TRUE(verdict);
  EXPECT_EQ(gate.frames_seen(), 23u);
}

TEST(Flatness, ToneIsNearZeroNoiseIsHighAndTinyInputsAreNaN) {
  FlatnessMeter meter;
  // This length is not a power of two, so the meter has to plan for such a size as well.
  const std::vector<float> t = tone(3);  // 1,536 samples
  const std::vector<float> n = white_noise(4);
  EXPECT_LT(meter.flatness(t), 0.05F);
  EXPECT_GT(meter.flatness(n), 0.3F);
  EXPECT_LE(meter.flatness(n), 1.0F);
  EXPECT_LT(meter.flatness(voiced(3)), 0.3F);
  // Only the first 2,048 samples count.
  std::vector<float> mixed = tone(4);
  const std::vector<float> tail = white_noise(4);
  mixed.insert(mixed.end(), tail.begin(), tail.end());
  // Exact equality is right here, since both calls run the same arithmetic on the same samples.
  EXPECT_EQ(meter.flatness(mixed), meter.flatness(tone(4)));
  EXPECT_TRUE(std::isnan(meter.flatness(std::vector<float>{})));
  EXPECT_TRUE(std::isnan(meter.flatness(std::vector<float>{0.5F})));
  // Two samples give one bin, the least that yields a number; one sample gives none.
  EXPECT_FALSE(std::isnan(meter.flatness(std::vector<float>{0.5F, -0.5F})));
  // Silence: every bin at the floor, so perfectly flat.
  EXPECT_FLOAT_EQ(meter.flatness(std::vector<float>(1024, 0.0F)), 1.0F);
}

TEST(Fingerprint, ChunkLevelsDecideIt) {
  const std::vector<float> base = voiced(22);
  std::vector<float> tail_changed = base;
  // 11,264 samples make 16 chunks of 704: nothing is left over, so extend by a
  // few samples that no chunk reads.
  tail_changed.insert(tail_changed.end(), {0.9F, -0.9F, 0.9F});
  std::vector<float> base_with_tail = base;
  base_with_tail.insert(base_with_tail.end(), {0.1F, 0.1F, 0.1F});
  // 11,267 / 16 is still 704 in whole numbers, so the three added samples are never read.
  EXPECT_EQ(segment_fingerprint(tail_changed), segment_fingerprint(base_with_tail));
  std::vector<float> louder = base;
  // Only the first chunk gets louder; one changed level is enough for another fingerprint.
  for (std::size_t i = 0; i < 704; ++i) louder[i] *= 1.5F;
  EXPECT_NE(segment_fingerprint(louder), segment_fingerprint(base));
  // Levels are x100 and rounded: a change below half a step does not count.
  std::vector<float> nudged = base;
  nudged[3] += 1e-6F;
  EXPECT_EQ(segment_fingerprint(nudged), segment_fingerprint(base));
  // NaN levels read as 0 and huge ones saturate.
  std::vector<float> nan_chunk(16, 0.0F);
  nan_chunk[0] = std::numeric_limits<float>::quiet_NaN();
  // With 16 samples each chunk is a single sample, so the NaN affects just the first level.
  EXPECT_EQ(segment_fingerprint(nan_chunk), segment_fingerprint(std::vector<float>(16, 0.0F)));
  // Times 100, both levels are far above 2,147,483,647 and are stored as that limit.
  EXPECT_EQ(segment_fingerprint(std::vector<float>(16, 1e30F)), segment_fingerprint(std::vector<float>(16, 1e35F)));
  // Fewer than 16 samples: one level per sample.
  EXPECT_NE(segment_fingerprint(std::vector<float>{0.5F}), segment_fingerprint(std::vector<float>{0.5F, 0.0F}));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::vad

/*
 * Checks the buffer that keeps the newest stretch of audio, at 16 samples per millisecond. A push
 * appends a chunk with its capture stamp, then trims from the front until the total fits the
 * window: chunks no larger than the excess go whole, and the next one loses its oldest samples
 * while its stamp moves forward to match. Draining hands over the chunks and leaves the buffer
 * ready for use again. Numbered samples let the tests see exactly which ones survived.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "base/panic.hpp"
#include "transcription/pre_roll.hpp"

namespace bv::transcription {
namespace {
namespace BV_UNITY_ID {

// Samples numbered from `first`, so a test can tell which ones survived.
std::vector<float> numbered(std::size_t n, float first = 0.0f) {
  // Floats hold whole numbers exactly up to 2^24, well above the largest value used here, so
  // samples can be compared with ==.
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

// Recounts the samples from the chunks, to check the running total that the buffer keeps itself.
std::uint64_t held_samples(const PreRoll& p) {
  std::uint64_t n = 0;
  for (const AudioChunk& c : p.chunks()) n += c.samples.size();
  return n;
}

TEST(PreRollWindow, SampleLimitFollowsTheWindow) {
  struct Case {
    std::uint64_t window_us;
    std::uint64_t samples;
  };
  // The limit is the window × 16'000 / 1'000'000, truncated: 62 µs is 0.992 of a sample and gives
  // 0, while 63 µs is 1.008 and gives 1. For the largest window, dividing by 16'000 first keeps
  // the product within 64 bits.
  const Case cases[] = {
      {0, 0},
      {62, 0},  // 0.992 of a sample
      {63, 1},
      {500'000, 8'000},
      {8'000'000, 128'000},
      {30'000'000, 480'000},
      // Beyond the signed range the window is clamped, never wrapped.
      {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::max() / 16'000 * 16'000 / 1'000'000},
  };
  for (const Case& c : cases) EXPECT_EQ(PreRoll(c.window_us).limit_samples(), c.samples) << c.window_us;
}

TEST(PreRollTrim, HalfSecondWindowCutsTheOldestChunkInPlace) {
  PreRoll p(500'000);
  for (int i = 0; i < 17; ++i) {
    p.push(numbered(480, static_cast<float>(i * 480)), i * 30'000);
    EXPECT_LE(p.total_samples(), 8'000u);
    EXPECT_EQ(p.total_samples(), held_samples(p));
  }
  // 17 × 480 = 8160: the first chunk lost its oldest 160 samples.
  ASSERT_EQ(p.chunks().size(), 17u);
  EXPECT_EQ(p.total_samples(), 8'000u);
  const AudioChunk& oldest = p.chunks().front();
  EXPECT_EQ(oldest.samples.size(), 320u);
  EXPECT_EQ(oldest.samples.front(), 160.0f);
  // 160 samples at 16 kHz last 10 ms, so the stamp moves from 0 to 10'000 and still marks the
  // first sample left.
  EXPECT_EQ(oldest.captured_at_us, 10'000);
  EXPECT_EQ(p.chunks().back().captured_at_us, 16 * 30'000);

  // One more push removes the cut chunk whole (320 ≤ excess 480) and cuts the next.
  p.push(numbered(480, 8'160.0f), 17 * 30'000);
  EXPECT_EQ(p.total_samples(), 8'000u);
  // Of the excess of 480, the old front chunk covers 320. The other 160 come off the second chunk,
  // which began at sample 480, so it now starts at 640.
  EXPECT_EQ(p.chunks().front().samples.front(), 640.0f);
  EXPECT_EQ(p.chunks().front().captured_at_us, 30'000 + 10'000);
}

TEST(PreRollTrim, OnePushLongerThanTheWindowKeepsItsNewestSamples) {
  PreRoll p(500'000);
  p.push(numbered(8'001), 1'000'000);  // one sample over: the stamp moves 62.5 µs, truncated
  ASSERT_EQ(p.chunks().size(), 1u);
  EXPECT_EQ(p.chunks().front().samples.front(), 1.0f);
  EXPECT_EQ(p.chunks().front().captured_at_us, 1'000'062);

  PreRoll q(500'000);
  q.push(numbered(3'000), 0);
  q.push(numbered(24'000, 100'000.0f), 2'000'000);  // 1.5 s after 3000 held
  ASSERT_EQ(q.chunks().size(), 1u);
  EXPECT_EQ(q.total_samples(), 8'000u);
  // 27'000 samples are 19'000 too many. The older chunk takes 3'000 of these and the new one loses
  // 16'000, exactly one second, which moves its stamp by 1'000'000.
  EXPECT_EQ(q.chunks().front().samples.front(), 100'000.0f + 16'000.0f);
  EXPECT_EQ(q.chunks().front().samples.back(), 100'000.0f + 23'999.0f);
  EXPECT_EQ(q.chunks().front().captured_at_us, 2'000'000 + 1'000'000);
}

TEST(PreRollTrim, AnExcessOfExactlyTheOldestChunkRemovesItWhole) {
  PreRoll p(500'000);
  p.push(numbered(3'000), 0);
  p.push(numbered(5'000, 3'000.0f), 187'500);
  p.push(numbered(3'000, 8'000.0f), 500'000);  // excess 3000 = the oldest chunk
  // Equality removes the chunk, so no empty one is left at the front, and the next keeps its stamp
  // of 187'500.
  ASSERT_EQ(p.chunks().size(), 2u);
  EXPECT_EQ(p.chunks().front().samples.size(), 5'000u);
  EXPECT_EQ(p.chunks().front().captured_at_us, 187'500);
  EXPECT_EQ(p.total_samples(), 8'000u);
}

TEST(PreRollTrim, EmptyPushesAndAZeroWindow) {
  PreRoll p(500'000);
  // An empty push is stored as a chunk and stays until something exceeds the limit.
  p.push({}, 5);
  ASSERT_EQ(p.chunks().size(), 1u);
  EXPECT_TRUE(p.chunks().front().samples.empty());
  p.push(numbered(8'000), 10);
  EXPECT_EQ(p.chunks().size(), 2u);  // nothing over the limit yet
  p.push(numbered(10), 20);
  // The empty chunk at the front goes first, then the cut.
  ASSERT_EQ(p.chunks().size(), 2u);
  EXPECT_EQ(p.chunks().front().samples.size(), 7'990u);
  EXPECT_EQ(p.chunks().front().captured_at_us, 10 + 625);

  PreRoll none(0);
  // With a limit of 0 the excess equals the whole push, so the chunk is dropped during the same
  // call.
  none.push(numbered(320), 0);
  none.push(numbered(1), 20'000);
  EXPECT_TRUE(none.chunks().empty());
  EXPECT_EQ(none.total_samples(), 0u);
  EXPECT_TRUE(none.drain().empty());
}

TEST(PreRollDrain, GivesTheChunksOldestFirstThenNothing) {
  PreRoll p(500'000);
  for (int i = 0; i < 30; ++i) p.push(numbered(320, static_cast<float>(i)), i * 20'000);
  std::vector<AudioChunk> first = p.drain();
  // 30 × 320 = 9'600 samples against a limit of 8'000, so the five oldest chunks went whole and 25
  // remain, starting with number 5.
  ASSERT_EQ(first.size(), 25u);
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].captured_at_us, static_cast<std::int64_t>(i + 5) * 20'000);
    EXPECT_EQ(first[i].samples.front(), static_cast<float>(i + 5));
  }
  EXPECT_EQ(p.total_samples(), 0u);
  EXPECT_TRUE(p.drain().empty());
  EXPECT_EQ(p.window_us(), 500'000u);

  // Shows that draining also reset the total: a leftover count of 8'000 would make this push look
  // 320 over the limit and trim it away.
  p.push(numbered(320), 1);
  EXPECT_EQ(p.drain().size(), 1u);
}

TEST(PreRollStamps, ExtremeStampsAreKeptOrClampedNeverWrapped) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  PreRoll p(500'000);
  p.push(numbered(8'000), kMax - 10);
  // Stamps need not rise: this one is far earlier than the chunk before it, and trimming still
  // follows the order of pushes.
  p.push(numbered(320), kMin);
  ASSERT_EQ(p.chunks().size(), 2u);
  EXPECT_EQ(p.chunks().front().captured_at_us, kMax);  // 20 ms later than the largest stamp: clamped
  EXPECT_EQ(p.chunks().back().captured_at_us, kMin);

  PreRoll q(500'000);
  // This chunk equals the excess of 320 and is removed whole, so its extreme stamp is never used
  // in arithmetic.
  q.push(numbered(320), kMin);
  q.push(numbered(8'000), 0);
  ASSERT_EQ(q.chunks().size(), 1u);
  EXPECT_EQ(q.chunks().front().captured_at_us, 0);

  // One second fits easily in the clamped window, so nothing is trimmed and the largest stamp
  // stays as given.
  PreRoll wide(std::numeric_limits<std::uint64_t>::max());
  wide.push(numbered(16'000), kMax);
  EXPECT_EQ(wide.total_samples(), 16'000u);
  EXPECT_EQ(wide.chunks().front().captured_at_us, kMax);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::transcription

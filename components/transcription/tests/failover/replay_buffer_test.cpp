/*
 * Pushes stamped audio chunks from two sources into a ReplayBuffer and checks which chunks come
 * back and in what order. Draining merges the sources by capture stamp and leaves the buffer
 * empty, while the limit given to the constructor, in microseconds, applies to each source
 * separately. Audio runs at 16 samples per millisecond, so 320 samples last 20 ms, and the
 * constant value in a chunk tells which push it came from.
 */
#include "transcription/failover/replay_buffer.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace bv::transcription {
namespace {
namespace BV_UNITY_ID {

std::vector<float> samples(std::size_t n, float value) { return std::vector<float>(n, value); }

// Leaves the samples out, so a comparison covers just source, stamp and order.
std::vector<std::pair<AudioSource, std::int64_t>> stamps(const std::vector<std::pair<AudioSource, AudioChunk>>& all) {
  std::vector<std::pair<AudioSource, std::int64_t>> out;
  for (const auto& [source, chunk] : all) out.emplace_back(source, chunk.captured_at_us);
  return out;
}

TEST(ReplayBuffer, DrainsInCaptureOrderAcrossSourcesKeepingEqualStampsInEntryOrder) {
  ReplayBuffer buffer(30'000'000);
  // Loopback appears first, so on equal stamps its chunk comes first.
  buffer.push(AudioSource::Loopback, samples(320, 0.1f), 20'000);
  buffer.push(AudioSource::Mic, samples(320, 0.2f), 0);
  buffer.push(AudioSource::Mic, samples(320, 0.3f), 20'000);
  buffer.push(AudioSource::Loopback, samples(320, 0.4f), 40'000);
  buffer.push(AudioSource::Mic, samples(320, 0.5f), -20'000);  // a stamp out of order stays where it sorts

  const auto drained = buffer.drain_sorted();
  using S = AudioSource;
  EXPECT_EQ(stamps(drained), (std::vector<std::pair<AudioSource, std::int64_t>>{
                                 {S::Mic, -20'000}, {S::Mic, 0}, {S::Loopback, 20'000}, {S::Mic, 20'000},
                                 {S::Loopback, 40'000}}));
  // Stamps alone can't show that audio travels with its stamp; 0.1 marks the first push, now third
  // behind -20'000 and 0.
  EXPECT_EQ(drained[2].second.samples, samples(320, 0.1f));
  EXPECT_TRUE(buffer.empty());
  EXPECT_TRUE(buffer.drain_sorted().empty());
}

TEST(ReplayBuffer, ForgettingOneSourceKeepsTheOther) {
  ReplayBuffer buffer(30'000'000);
  buffer.push(AudioSource::Mic, samples(1600, 0.1f), 0);
  buffer.push(AudioSource::Loopback, samples(800, 0.2f), 0);
  buffer.forget_source(AudioSource::Mic);
  EXPECT_EQ(buffer.held_samples(AudioSource::Mic), 0u);
  EXPECT_EQ(buffer.held_samples(AudioSource::Loopback), 800u);
  buffer.forget_source(AudioSource::Mic);  // nothing left to forget
  // A forgotten source can be pushed to again, and its new chunk merges with what the other source
  // still holds.
  buffer.push(AudioSource::Mic, samples(320, 0.3f), 100'000);
  EXPECT_EQ(stamps(buffer.drain_sorted()), (std::vector<std::pair<AudioSource, std::int64_t>>{
                                               {AudioSource::Loopback, 0}, {AudioSource::Mic, 100'000}}));
}

TEST(ReplayBuffer, EachSourceKeepsItsOwnNewestWindow) {
  ReplayBuffer buffer(1'000'000);  // one second: 16000 samples per source
  // Ten chunks of 200 ms make two seconds, twice the limit, so chunks 0 to 4 are dropped and 5 to
  // 9 remain, stamped 1'000'000 to 1'800'000.
  for (int i = 0; i < 10; ++i) buffer.push(AudioSource::Mic, samples(3200, static_cast<float>(i)), i * 200'000);
  buffer.push(AudioSource::Loopback, samples(4000, 9.0f), 0);
  EXPECT_EQ(buffer.held_samples(AudioSource::Mic), 16000u);
  EXPECT_EQ(buffer.held_samples(AudioSource::Loopback), 4000u);
  const auto drained = buffer.drain_sorted();
  ASSERT_EQ(drained.size(), 6u);
  EXPECT_EQ(drained[0].first, AudioSource::Loopback);
  EXPECT_EQ(drained[1].second.captured_at_us, 1'000'000);  // the five newest Mic chunks
  EXPECT_EQ(drained[1].second.samples.front(), 5.0f);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::transcription

/*
 * Checks the sample ring and the timing statistics that a capture callback feeds, first apart and
 * then together through capture_data_callback. Samples are consecutive integers held as floats, so
 * a lost, repeated or reordered one shows up as a wrong value. The ring is driven from a table on
 * one thread, then by a writer and a reader at once. The timing tests advance the clock
 * themselves, which makes the expected deviations exact microseconds.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "audio-capture/jitter.hpp"
#include "audio-capture/ring_buffer.hpp"
#include "audio-capture/status.hpp"

namespace bv::audio_capture {
namespace {
namespace BV_UNITY_ID {

std::vector<float> iota_block(std::size_t n, float first) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

struct RingCase {
  const char* name;
  std::size_t capacity;
  std::vector<std::size_t> writes;  // block sizes, numbered on from 0
  std::size_t drain_after;          // drain once after this many writes (then again at the end)
  std::vector<float> expected;      // every drained sample, in order
  // Counted in samples, not blocks: 6 samples offered to an empty ring of 4 give 2.
  std::uint64_t overflow;
};

TEST(RingBuffer, WritesDrainsAndCountsOverflow) {
  // In the last row 0 and 1 are written and drained, and 2 and 3 fit. One place is then left, so 4
  // is kept and 5 dropped, and 6 and 7 find no room: three samples lost.
  const std::vector<RingCase> cases = {
      {"fits", 8, {3, 2}, 2, {0, 1, 2, 3, 4}, 0},
      {"block larger than room keeps its head", 4, {6}, 1, {0, 1, 2, 3}, 2},
      {"full ring drops whole block", 4, {4, 3}, 2, {0, 1, 2, 3}, 3},
      {"wraps across the end in order", 5, {4, 3, 2}, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8}, 0},
      {"zero-length block changes nothing", 4, {0, 2, 0}, 3, {0, 1}, 0},
      {"capacity zero accepts nothing", 0, {3, 1}, 2, {}, 4},
      {"capacity not a power of two", 3, {2, 2, 2, 2}, 1, {0, 1, 2, 3, 4}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RingBuffer ring(c.capacity);
    std::vector<float> out;
    float next = 0;
    for (std::size_t i = 0; i < c.writes.size(); ++i) {
      auto block = iota_block(c.writes[i], next);
      // Advances by the full block even when the ring drops part of it, so a dropped sample leaves
      // a gap in the numbers.
      next += static_cast<float>(block.size());
      ring.write(block);
      if (i + 1 == c.drain_after) {
        const std::size_t avail = ring.available();
        const std::size_t before = out.size();
        // Draining appends to out, so its growth is what must match the amount available just
        // before.
        ring.drain_into(out);
        EXPECT_EQ(out.size() - before, avail);
      }
    }
    ring.drain_into(out);
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(ring.overflow_count(), c.overflow);
    EXPECT_EQ(ring.available(), 0u);
    // This must hold after drops too, so dropped samples may not enter write_count.
    EXPECT_EQ(ring.read_count(), ring.write_count());
  }
}

TEST(RingBuffer, EmptyDrainLeavesVectorAlone) {
  RingBuffer ring(4);
  std::vector<float> out = {9.0f};
  ring.drain_into(out);
  EXPECT_EQ(out, std::vector<float>{9.0f});
  EXPECT_EQ(ring.read_count(), 0u);
}

TEST(RingBuffer, ReaderAndWriterOnTwoThreadsSeeEverySampleOnce) {
  RingBuffer ring(1000);
  // That makes 194000 samples, below 2^24, so a float still holds each number exactly.
  constexpr int kBlocks = 2000, kBlock = 97;
  // The writer yields until a whole block fits. The reader can only add room meanwhile, so nothing
  // is dropped and the reader's loop reaches its full total.
  std::thread writer([&] {
    float n = 0;
    std::vector<float> block(kBlock);
    for (int b = 0; b < kBlocks; ++b) {
      while (ring.capacity() - ring.available() < kBlock) std::this_thread::yield();
      for (auto& s : block) s = n++;
      ring.write(block);
    }
  });
  std::vector<float> out;
  while (out.size() < static_cast<std::size_t>(kBlocks * kBlock)) ring.drain_into(out);
  // Joined before the ASSERT lines, which return on failure: destroying a joinable std::thread
  // terminates the program.
  writer.join();
  ASSERT_EQ(ring.overflow_count(), 0u);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], static_cast<float>(i)) << i;
}

TEST(JitterStats, IntervalsAndLargestDeviation) {
  struct Case {
    const char* name;
    std::vector<std::chrono::microseconds> gaps;  // between successive callbacks
    std::uint64_t max_dev;
  };
  using us = std::chrono::microseconds;
  // Deviation is the distance from the nominal 10000 us in either direction. Gaps of 4000, 12000
  // and 1000 deviate by 6000, 2000 and 9000, so 9000 is kept.
  const std::vector<Case> cases = {
      {"single callback measures nothing", {}, 0},
      {"exact 10 ms", {us(10000), us(10000), us(10000)}, 0},
      {"one 25 ms interval", {us(10000), us(25000), us(10000)}, 15000},
      {"a 4 ms interval", {us(4000)}, 6000},
      {"largest wins", {us(4000), us(12000), us(1000)}, 9000},
      {"sub-microsecond parts truncate", {std::chrono::duration_cast<us>(std::chrono::nanoseconds(10000999))}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    JitterStats stats(10000, clock);
    // The first record only starts the measurement, so the count below equals the number of gaps.
    stats.record();
    for (auto g : c.gaps) {
      clock.advance(g);
      stats.record();
    }
    EXPECT_EQ(stats.callback_count(), c.gaps.size());
    EXPECT_EQ(stats.max_deviation_us(), c.max_dev);
  }
}

TEST(CaptureDataCallback, RecordsTimingMarksDataAndWrites) {
  ManualClock clock;
  JitterStats stats(10000, clock);
  RingBuffer ring(8);
  std::atomic<bool> seen{false};
  const std::vector<float> empty;
  capture_data_callback(stats, seen, ring, empty);
  EXPECT_TRUE(seen.load());  // an empty block still counts as data
  EXPECT_EQ(ring.write_count(), 0u);
  // The empty block's callback started this interval: 1000000 us less the nominal 10000 gives
  // 990000.
  clock.advance(std::chrono::seconds(1));
  const std::vector<float> block = {0.5f, -0.5f};
  capture_data_callback(stats, seen, ring, block);
  EXPECT_EQ(ring.available(), 2u);
  EXPECT_EQ(stats.callback_count(), 1u);
  EXPECT_EQ(stats.max_deviation_us(), 990000u);  // a rebuild pause enters as one long interval
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::audio_capture

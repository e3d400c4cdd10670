/*
 * Checks the decode queue on its own, without a recognizer: its sample budget, its item limit, and
 * how pushes and pops wait and end. With a budget, a push that goes over it drops the oldest audio
 * down to half the budget, and the first audio popped after the gap carries the overflow mark.
 * Without a budget the queue drops nothing and makes the producer wait once 256 items are queued.
 * push_audio gives true only when the queue is closed. The counts live in a DecodeQueueStats that
 * several queues can share.
 */
#include "transcription/local/queue.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace bv::transcription::local {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;

// The queue never looks at sample values in these tests, only at lengths, so a constant will do.
std::vector<float> chunk(std::size_t n) { return std::vector<float>(n, 0.25f); }

// The stamp of an audio item, or -1 for a hotwords item.
std::int64_t stamp_of(const PoppedItem& p) {
  if (const auto* a = std::get_if<DecodeItem::Audio>(&p.item.payload)) return a->captured_at_us;
  return -1;
}

std::uint64_t queued(const DecodeQueueStats& s, AudioSource source) {
  return s.queued_samples[source_index(source)].load();
}

TEST(DecodeQueueBudget, ElevenChunksOverTheLiveBudgetLeaveFourPlusOneAndMarkOnlyTheNextPop) {
  auto stats = std::make_shared<DecodeQueueStats>();
  // 10.12 s at 16 kHz is a budget of 161,920 samples, so ten chunks of 16,000 still fit.
  DecodeQueue q(AudioSource::Mic, DecodeQueue::budget_samples_for(10s + 120ms), stats);
  for (std::int64_t i = 1; i <= 10; ++i) EXPECT_FALSE(q.push_audio(chunk(16'000), i));
  EXPECT_EQ(q.pending_samples(), 160'000u);
  EXPECT_EQ(queued(*stats, AudioSource::Mic), 160'000u);
  EXPECT_EQ(stats->dropped_samples.load(), 0u);

  // The eleventh chunk makes 176,000. Trimming goes down to half the budget, 80,960, and not just
  // below the budget: six chunks (96,000) leave and five (80,000) stay.
  EXPECT_FALSE(q.push_audio(chunk(16'000), 11));
  EXPECT_EQ(q.size(), 5u);
  EXPECT_EQ(q.pending_samples(), 80'000u);
  EXPECT_EQ(queued(*stats, AudioSource::Mic), 80'000u);
  EXPECT_EQ(stats->dropped_samples.load(), 96'000u);

  // The gap lies just before chunk 7, so that pop reports it and clears the mark for those after
  // it.
  const std::vector<std::pair<std::int64_t, bool>> want{{7, true}, {8, false}, {9, false}, {10, false}, {11, false}};
  for (const auto& [at, mark] : want) {
    auto p = q.pop();
    ASSERT_TRUE(p);
    EXPECT_EQ(stamp_of(*p), at);
    EXPECT_EQ(p->overflowed, mark) << at;
  }
  EXPECT_EQ(queued(*stats, AudioSource::Mic), 0u);
}

TEST(DecodeQueueBudget, HotwordItemsSurviveEveryTrimInTheirPlace) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> before;  // audio stamps (100 samples each) and -1 for the hotwords item
    std::size_t incoming;              // samples of the chunk stamped 99 pushed then
    std::vector<std::int64_t> popped;  // stamps after that push
    std::size_t marked;                // index of the popped item carrying the mark
  };
  const std::vector<Case> cases{
      // 1100 > 1000: the six oldest chunks go (down to 500), the hotwords stay between the survivors.
      {"between survivors", {1, 2, 3, 4, 5, 6, 7, -1, 8, 9}, 200, {7, -1, 8, 9, 99}, 0},
      // Every older chunk goes; the hotwords are left at the front, and the mark rides the new chunk.
      {"ahead of dropped audio", {-1, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 500, {-1, 99}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With a budget of 1000, trimming stops at 500. In the second case 900 + 500 = 1400, and only
    // dropping all nine old chunks gets there.
    DecodeQueue q(AudioSource::Mic, 1000, std::make_shared<DecodeQueueStats>());
    for (std::int64_t at : c.before) {
      if (at < 0) {
        q.push_control("KUBERNETES");
      } else {
        q.push_audio(chunk(100), at);
      }
    }
    q.push_audio(chunk(c.incoming), 99);
    for (std::size_t i = 0; i < c.popped.size(); ++i) {
      auto p = q.pop();
      ASSERT_TRUE(p);
      EXPECT_EQ(stamp_of(*p), c.popped[i]) << i;
      EXPECT_EQ(p->overflowed, i == c.marked) << i;
      if (c.popped[i] < 0) {
        EXPECT_EQ(std::get<DecodeItem::SetHotwords>(p->item.payload).text, "KUBERNETES");
      }
    }
    EXPECT_EQ(q.size(), 0u);
  }
}

TEST(DecodeQueueBudget, AChunkLargerThanTheBudgetIsQueuedWholeAndDroppedByTheNextPush) {
  auto stats = std::make_shared<DecodeQueueStats>();
  DecodeQueue q(AudioSource::Loopback, 161'920, stats);
  // There is nothing older to drop, and trimming never touches the chunk being pushed, so it stays
  // whole although it is over the budget.
  EXPECT_FALSE(q.push_audio(chunk(200'000), 1));
  EXPECT_EQ(q.pending_samples(), 200'000u);
  EXPECT_EQ(queued(*stats, AudioSource::Loopback), 200'000u);
  EXPECT_EQ(queued(*stats, AudioSource::Mic), 0u) << "the queue writes only its own source's entry";
  EXPECT_EQ(stats->dropped_samples.load(), 0u);

  // Now 200,320 samples are over the budget and the large chunk is the oldest, so it goes and only
  // the 320 new ones stay.
  EXPECT_FALSE(q.push_audio(chunk(320), 2));
  EXPECT_EQ(stats->dropped_samples.load(), 200'000u);
  auto p = q.pop();
  ASSERT_TRUE(p);
  EXPECT_EQ(stamp_of(*p), 2);
  EXPECT_TRUE(p->overflowed);
  EXPECT_EQ(std::get<DecodeItem::Audio>(p->item.payload).samples.size(), 320u);
}

TEST(DecodeQueueBudget, TwoQueuesAddTheirDropsToTheSharedCounts) {
  auto stats = std::make_shared<DecodeQueueStats>();
  DecodeQueue mic(AudioSource::Mic, 100, stats);
  DecodeQueue loop(AudioSource::Loopback, 100, stats);
  // 80 + 40 = 120 is over the budget of 100; without the first chunk 40 remain, below the half of
  // 50. The other queue goes from 120 to 30 in the same way.
  mic.push_audio(chunk(80), 1);
  mic.push_audio(chunk(40), 2);  // drops 80
  loop.push_audio(chunk(90), 1);
  loop.push_audio(chunk(30), 2);  // drops 90
  EXPECT_EQ(stats->dropped_samples.load(), 170u);
  EXPECT_EQ(queued(*stats, AudioSource::Mic), 40u);
  EXPECT_EQ(queued(*stats, AudioSource::Loopback), 30u);
  // The backlog is that of the source furthest behind, 40 samples, and not the sum of 70.
  EXPECT_EQ(stats->backlog_duration(), samples_duration(40));
}

TEST(DecodeQueueBudget, BudgetInSamplesOfATimeLimit) {
  // The limit is first cut to whole microseconds and then to whole samples: 62.5 µs becomes 62 µs,
  // or 0.992 samples, which gives 0, while 63 µs is 1.008 and gives 1. Cutting first also keeps
  // the product for the largest duration inside 64 bits. Negative limits give 0.
  const std::vector<std::pair<std::chrono::nanoseconds, std::uint64_t>> cases{
      {10s + 120ms, 161'920}, {1s, 16'000}, {1ms, 16}, {999ns, 0}, {62'500ns, 0}, {63us, 1}, {-5s, 0}, {0ns, 0},
      {std::chrono::nanoseconds::max(), std::chrono::nanoseconds::max().count() / 1000 * 16 / 1000},
  };
  for (const auto& [limit, samples] : cases) EXPECT_EQ(DecodeQueue::budget_samples_for(limit), samples);
}

TEST(DecodeQueueWaiting, TheTwoHundredFiftySeventhPushWaitsForAPopAndCloseReleasesTheNext) {
  // No budget is given, so nothing is ever dropped and the item limit alone holds the producer
  // back.
  DecodeQueue q(AudioSource::Mic, std::nullopt, std::make_shared<DecodeQueueStats>());
  for (int i = 0; i < 256; ++i) ASSERT_FALSE(q.push_audio(chunk(1), i));
  q.push_control("ZüRICH");  // hotwords are never held by the item limit
  EXPECT_EQ(q.size(), 257u);
  q.pop();  // 256 left: still full

  auto blocked = std::async(std::launch::async, [&] { return q.push_audio(chunk(1), 1000); });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout) << "a full queue makes the producer wait";
  ASSERT_TRUE(q.pop());
  EXPECT_FALSE(blocked.get()) << "a pop makes room and the chunk is queued";
  EXPECT_EQ(q.size(), 256u);

  // The chunk that was let in made the queue full again, so this push has to wait as well.
  auto closed = std::async(std::launch::async, [&] { return q.push_audio(chunk(1), 1001); });
  EXPECT_EQ(closed.wait_for(100ms), std::future_status::timeout);
  q.close();
  EXPECT_TRUE(closed.get()) << "close wakes the waiting producer with closed";
}

TEST(DecodeQueueClose, WakesAWaitingPop) {
  DecodeQueue q(AudioSource::Mic, 161'920, std::make_shared<DecodeQueueStats>());
  auto waiting = std::async(std::launch::async, [&] { return q.pop().has_value(); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "an empty queue makes the worker wait";
  q.close();
  EXPECT_FALSE(waiting.get());
}

TEST(DecodeQueueClose, DiscardsZeroesTheCountAndRefusesMore) {
  auto stats = std::make_shared<DecodeQueueStats>();
  DecodeQueue q(AudioSource::Loopback, 161'920, stats);
  q.push_audio(chunk(500), 1);
  q.push_control("NODE JS");
  q.push_audio(chunk(700), 2);
  EXPECT_EQ(queued(*stats, AudioSource::Loopback), 1'200u);
  q.close();
  EXPECT_EQ(queued(*stats, AudioSource::Loopback), 0u);
  EXPECT_EQ(q.pending_samples(), 0u);
  EXPECT_EQ(q.size(), 0u);
  EXPECT_FALSE(q.pop()) << "a closed queue gives nothing at once";
  // After close a control item is ignored without a sign, while an audio push reports the closed
  // queue by giving true.
  q.push_control("IGNORED");
  EXPECT_EQ(q.size(), 0u);
  EXPECT_TRUE(q.push_audio(chunk(10), 4));
  EXPECT_EQ(queued(*stats, AudioSource::Loopback), 0u);
  EXPECT_EQ(stats->dropped_samples.load(), 0u) << "discarding at close is not a drop";
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::transcription::local

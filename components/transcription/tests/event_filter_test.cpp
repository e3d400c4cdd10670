/*
 * Checks that a partial or final text is admitted only when its stamp is strictly greater than the
 * last one admitted for the same kind and source, and that each refusal adds one to the dropped
 * count. The first test steps one filter through a table, so the rows build on each other and
 * their order matters. The other two cover the events built without a stamp and the two ends of
 * the signed 64-bit range.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "transcription/event_filter.hpp"

namespace bv::transcription {
namespace {
namespace BV_UNITY_ID {

using Ev = TranscriptEvent;
constexpr AudioSource kMic = AudioSource::Mic;
constexpr AudioSource kLoop = AudioSource::Loopback;

TEST(EventFilter, StaleTextsAreRefusedPerKindAndSource) {
  struct Step {
    TranscriptEvent event;
    bool admitted;
    // Running total, not a count for this row: a refusal raises it by one and an admission leaves
    // it as it was.
    std::uint64_t dropped_after;
  };
  const std::vector<Step> steps = {
      {Ev::partial(kMic, 1'000, "what"), true, 0},
      {Ev::partial(kLoop, 1'000, "so"), true, 0},  // each source on its own
      {Ev::partial(kMic, 1'000, "what is"), false, 1},  // equal stamp
      {Ev::partial(kMic, 999, "wha"), false, 2},  // older stamp
      {Ev::final_text(kMic, 1'000, "what is it"), true, 2},  // finals judged apart from partials
      {Ev::final_text(kMic, 1'000, "what is it"), false, 3},
      {Ev::partial(kMic, 1'001, "next"), true, 3},
      {Ev::final_text(kLoop, -5, "negative stamps order as numbers"), true, 3},
      {Ev::final_text(kLoop, -6, "older"), false, 4},
  };
  EventFilter filter;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(filter.admit(steps[i].event), steps[i].admitted) << "step " << i;
    EXPECT_EQ(filter.dropped(), steps[i].dropped_after) << "step " << i;
  }
}

TEST(EventFilter, TheOtherFourKindsAlwaysPassAndRecordNothing) {
  EventFilter filter;
  ASSERT_TRUE(filter.admit(Ev::partial(kMic, 50, "a")));
  const std::vector<TranscriptEvent> others = {
      Ev::end_of_utterance(kMic), Ev::error("transcription connection error: reset"),
      Ev::tier_changed(true, "provider error: closed"), Ev::unavailable("no tier could be opened")};
  // Three rounds send identical events again, so a filter that treated a repeat of these kinds as
  // stale would fail from the second round on.
  for (int round = 0; round < 3; ++round)
    for (const TranscriptEvent& e : others) EXPECT_TRUE(filter.admit(e));
  EXPECT_EQ(filter.dropped(), 0u);
  // One above the 50 recorded before the rounds: it passes only if the twelve events in between
  // left the Mic's partial stamp alone.
  EXPECT_TRUE(filter.admit(Ev::partial(kMic, 51, "ab")));
}

TEST(EventFilter, ExtremeStampsCompareAsSignedNumbers) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  EventFilter filter;
  // The lowest possible stamp must pass as a first text, so kMin cannot double as a mark for
  // "nothing seen yet" under a strict comparison.
  EXPECT_TRUE(filter.admit(Ev::partial(kMic, kMin, "first")));
  EXPECT_FALSE(filter.admit(Ev::partial(kMic, kMin, "again")));
  EXPECT_TRUE(filter.admit(Ev::partial(kMic, kMax, "last")));
  EXPECT_FALSE(filter.admit(Ev::partial(kMic, kMax, "again")));
  // Subtracting these two stamps would overflow; a direct comparison gives the right order.
  EXPECT_FALSE(filter.admit(Ev::partial(kMic, kMin, "back in time")));
  EXPECT_EQ(filter.dropped(), 3u);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::transcription

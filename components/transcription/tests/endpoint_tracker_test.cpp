/*
 * Tests the tracker that decides when a speaker's turn is over. Transcript events enter through
 * observe, which keeps the latest text and its time for each source, and poll compares those times
 * with the given one and returns a report for each turn that has ended. An end-of-utterance event
 * makes observe itself return a report. A separate marker, set by note_speech and cleared by poll,
 * tells whether speech was heard lately. The tracker reads no clock: the caller passes all times,
 * in microseconds.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "transcription/endpoint_tracker.hpp"

namespace bv::transcription {
namespace {
namespace BV_UNITY_ID {

using Ev = TranscriptEvent;
using Reports = std::vector<EndpointReport>;
// Short names for the sources and the limits of the time type, which the last test uses to force
// differences that do not fit in 64 signed bits.
constexpr AudioSource kMic = AudioSource::Mic;
constexpr AudioSource kLoop = AudioSource::Loopback;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Pins the exact strings, so renaming an enumerator must not change them.
TEST(EndpointReasonNames, WireNames) {
  EXPECT_EQ(endpoint_reason_name(EndpointReason::ProviderSignal), "provider_signal");
  EXPECT_EQ(endpoint_reason_name(EndpointReason::Semantic), "semantic");
  EXPECT_EQ(endpoint_reason_name(EndpointReason::FixedTimer), "fixed_timer");
}

// Text that ends like a sentence closes after 400'000, other text after 700'000. The wait counts
// from the time given to observe, not from the one inside the event: the event says 1, yet the
// results are relative to t0.
TEST(EndpointTrackerPoll, SentenceEndsAfterTheSemanticWaitOthersAtTheHardTimeout) {
  struct Case {
    const char* text;
    std::int64_t silent_poll;  // latest poll that still reports nothing
    std::int64_t ending_poll;
    EndpointReason reason;
  };
  // The first case is polled late, at 450'000, and reports that wait, not the threshold of
  // 400'000: a report tells how long the turn really waited at the poll. The Japanese full stop
  // counts as a sentence end. Empty text still opens a turn, which ends at the hard timeout.
  const Case cases[] = {
      {"what is a monad?", 399'999, 450'000, EndpointReason::Semantic},
      {"tell me about yourself.", 399'999, 400'000, EndpointReason::Semantic},
      {"ちょっと待って。", 399'999, 400'000, EndpointReason::Semantic},
      {"so what I was going to", 699'999, 700'000, EndpointReason::FixedTimer},
      {"I worked with Dr.", 699'999, 700'000, EndpointReason::FixedTimer},  // abbreviation, not an end
      {"", 699'999, 700'000, EndpointReason::FixedTimer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EndpointTracker tracker;
    const std::int64_t t0 = 5'000'000;
    EXPECT_FALSE(tracker.observe(Ev::partial(kMic, 1, c.text), t0));
    EXPECT_EQ(tracker.poll(t0 + 200'000), Reports{});
    EXPECT_EQ(tracker.poll(t0 + c.silent_poll), Reports{});
    // Past the semantic wait, text that is no finished sentence must still be held.
    if (c.reason == EndpointReason::FixedTimer) {
      EXPECT_EQ(tracker.poll(t0 + 450'000), Reports{});
    }
    EXPECT_EQ(tracker.poll(t0 + c.ending_poll), (Reports{{kMic, c.ending_poll, c.reason}}));
    // Closing a turn clears its text and pending time but keeps the entry, so turn returns a
    // pointer and not null.
    ASSERT_NE(tracker.turn(kMic), nullptr);
    EXPECT_FALSE(tracker.turn(kMic)->pending_since_us);
    EXPECT_TRUE(tracker.turn(kMic)->text.empty());
    EXPECT_EQ(tracker.poll(t0 + 5'000'000), Reports{});  // a closed turn ends once
  }
}

// Twenty texts arrive 300'000 apart, 6 seconds in all, far beyond both waits. No poll between them
// may report, because each text starts the wait anew.
TEST(EndpointTrackerPoll, EachTextRestartsTheWaitAndReplacesTheText) {
  EndpointTracker tracker;
  std::int64_t now = 0;
  for (int i = 0; i < 20; ++i, now += 300'000) {
    tracker.observe(Ev::partial(kMic, now, "and then we"), now);
    for (std::int64_t t = now; t < now + 300'000; t += 50'000) EXPECT_EQ(tracker.poll(t), Reports{});
  }
  // The latest text decides: a question closes at the semantic wait.
  const std::int64_t last = now;
  // A final text does not close the turn by itself; like a partial, it replaces the text and
  // restarts the wait.
  tracker.observe(Ev::final_text(kMic, last, "and then we shipped it?"), last);
  EXPECT_EQ(tracker.turn(kMic)->text, "and then we shipped it?");
  EXPECT_EQ(tracker.poll(last + 400'000), (Reports{{kMic, 400'000, EndpointReason::Semantic}}));
}

// At 500'000 Loopback has waited 400'000 since 100'000 and ends, while Mic, unfinished, stays
// open. At 1'300'000 both have passed the hard timeout, and Mic is listed first.
TEST(EndpointTrackerPoll, SourcesEndApartInSourceOrder) {
  EndpointTracker tracker;
  tracker.observe(Ev::partial(kLoop, 0, "why?"), 100'000);
  tracker.observe(Ev::partial(kMic, 0, "well I"), 0);
  EXPECT_EQ(tracker.poll(500'000), (Reports{{kLoop, 400'000, EndpointReason::Semantic}}));
  tracker.observe(Ev::partial(kLoop, 0, "and"), 600'000);
  EXPECT_EQ(tracker.poll(1'300'000), (Reports{{kMic, 1'300'000, EndpointReason::FixedTimer},
                                              {kLoop, 700'000, EndpointReason::FixedTimer}}));
}

// The provider's signal closes a turn at once, whatever its text or wait. It is reported even when
// no turn is pending, and then with a wait of 0.
TEST(EndpointTrackerObserve, EndOfUtteranceIsAProviderSignal) {
  EndpointTracker tracker;
  // Nothing sent yet: a report with no wait.
  EXPECT_EQ(tracker.observe(Ev::end_of_utterance(kLoop), 10), (EndpointReport{kLoop, 0, EndpointReason::ProviderSignal}));
  // A pending turn: the wait since its latest text.
  tracker.observe(Ev::partial(kMic, 0, "hello there"), 1'000);
  EXPECT_EQ(tracker.observe(Ev::end_of_utterance(kMic), 251'000),
            (EndpointReport{kMic, 250'000, EndpointReason::ProviderSignal}));
  // The signal has closed the Mic turn, so a later poll must not report it a second time.
  EXPECT_EQ(tracker.poll(5'000'000), Reports{});
  // A turn already closed by poll.
  tracker.observe(Ev::partial(kMic, 0, "is it?"), 6'000'000);
  EXPECT_EQ(tracker.poll(6'400'000).size(), 1u);
  EXPECT_EQ(tracker.observe(Ev::end_of_utterance(kMic), 6'500'000),
            (EndpointReport{kMic, 0, EndpointReason::ProviderSignal}));
}

// Events that carry no speech must neither create a turn nor touch an open one. The error at
// 300'000 leaves the start at 0, so the turn ends at 700'000 and not at 1'000'000.
TEST(EndpointTrackerObserve, OtherKindsChangeNothing) {
  EndpointTracker tracker;
  for (const Ev& e : {Ev::error("x"), Ev::tier_changed(false, "y"), Ev::unavailable("z")})
    EXPECT_FALSE(tracker.observe(e, 0));
  EXPECT_EQ(tracker.turn(kMic), nullptr);
  EXPECT_EQ(tracker.turn(kLoop), nullptr);
  tracker.observe(Ev::partial(kMic, 0, "so"), 0);
  tracker.observe(Ev::error("x"), 300'000);
  EXPECT_EQ(tracker.turn(kMic)->pending_since_us, 0);
  EXPECT_EQ(tracker.poll(700'000), (Reports{{kMic, 700'000, EndpointReason::FixedTimer}}));
}

// The hold counts from the latest note: 10'000'000 plus 45'000'000 is 55'000'000. One microsecond
// earlier the marker still stands; at that exact time it is cleared.
TEST(EndpointTrackerSpeech, MarkerHoldsFortyFiveSecondsAfterTheLatestSpeech) {
  EndpointTracker tracker;
  EXPECT_FALSE(tracker.speech_heard());
  tracker.poll(0);
  EXPECT_FALSE(tracker.speech_heard());
  tracker.note_speech(1'000'000);
  EXPECT_TRUE(tracker.speech_heard());
  tracker.note_speech(10'000'000);
  tracker.poll(46'000'000);  // 45 s after the first, not the latest
  EXPECT_TRUE(tracker.speech_heard());
  tracker.poll(54'999'999);
  EXPECT_TRUE(tracker.speech_heard());
  tracker.poll(55'000'000);
  EXPECT_FALSE(tracker.speech_heard());
  tracker.note_speech(60'000'000);
  EXPECT_TRUE(tracker.speech_heard());
}

TEST(EndpointTrackerBadInput, ExtremeAndOutOfOrderTimesNeverOverflow) {
  // A poll earlier than the turn's start reports nothing, however far back.
  EndpointTracker early;
  early.observe(Ev::partial(kMic, 0, "what?"), 1'000'000);
  EXPECT_EQ(early.poll(999'999), Reports{});
  EXPECT_EQ(early.poll(kMin), Reports{});
  EXPECT_TRUE(early.turn(kMic)->pending_since_us);

  // A poll far in the future: the wait saturates at the largest value.
  EndpointTracker far;
  far.observe(Ev::partial(kMic, 0, "so"), kMin);
  far.observe(Ev::partial(kLoop, 0, "so"), -1);
  // From kMin to kMax the true wait is 2^64 - 1, and from -1 it is 2^63, just one more than kMax.
  // Both have to be capped, since a plain signed subtraction would overflow.
  EXPECT_EQ(far.poll(kMax), (Reports{{kMic, kMax, EndpointReason::FixedTimer},
                                     {kLoop, kMax, EndpointReason::FixedTimer}}));

  // An end of utterance stamped before its turn's text keeps the signed difference.
  EndpointTracker back;
  back.observe(Ev::partial(kMic, 0, "so"), kMax);
  // The true difference is -(2^64 - 1), so it is capped at the lower limit. Unlike poll, observe
  // may report a negative wait.
  EXPECT_EQ(back.observe(Ev::end_of_utterance(kMic), kMin), (EndpointReport{kMic, kMin, EndpointReason::ProviderSignal}));

  // Speech noted at the far end of the range expires only once its hold passed.
  EndpointTracker speech;
  speech.note_speech(kMin);
  speech.poll(kMin + 44'999'999);
  EXPECT_TRUE(speech.speech_heard());
  speech.poll(kMax);
  EXPECT_FALSE(speech.speech_heard());
  // A poll earlier than the noted speech must not clear the marker.
  speech.note_speech(kMax);
  speech.poll(kMin);
  EXPECT_TRUE(speech.speech_heard());

  // Waits of the largest unsigned value: only the text test can end a turn.
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  // The semantic wait is 0 and the other limits are 2^64 - 1. Even the longest wait a report can
  // hold, 2^63 - 1, stays below them, so "so" never ends while "really?" does.
  EndpointTracker patient(EndpointTrackerSettings{0, huge, huge});
  patient.observe(Ev::partial(kMic, 0, "so"), 0);
  patient.observe(Ev::partial(kLoop, 0, "really?"), 0);
  EXPECT_EQ(patient.poll(kMax), (Reports{{kLoop, kMax, EndpointReason::Semantic}}));
  // The true gap here equals the hold of 2^64 - 1, yet the marker has to stand, which fits a gap
  // capped at kMax before it is compared.
  patient.note_speech(kMin);
  patient.poll(kMax);
  EXPECT_TRUE(patient.speech_heard());
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::transcription

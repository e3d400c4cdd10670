// The consumer's environment settings and its two trace lines.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/testing/scoped_env.hpp"
#include "live/live_threads.hpp"

namespace bv::live {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
using transcription::AudioSource;

// Checks how the live consumer reads its three environment settings and how it words its two trace
// lines. The parsing functions take the raw value, with null standing for an unset variable, so
// the tables need no environment; one test then reads the same settings through real variables.
// The trace functions get times in microseconds and print whole milliseconds, with "-" for a value
// that is absent.
TEST(ConsumerSettings, EarlyCardsOnlyForExactlyOne) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{"1", true}, {nullptr, false}, {"", false}, {"true", false}, {"yes", false},
               {"01", false}, {" 1", false}, {"1 ", false}, {"\xff", false}};
  for (const auto& c : cases) EXPECT_EQ(early_cards_on(c.value), c.on) << (c.value ? c.value : "unset");
}

// Both ends of the range are accepted, and anything outside it or not a plain number gives 600 ms
// rather than the nearest bound: 299 becomes 600, not 300. One leading plus sign and leading zeros
// are allowed, spaces are not.
TEST(ConsumerSettings, EarlyCardDelayKeepsThreeHundredToOneThousand) {
  struct Case {
    const char* value;
    std::chrono::milliseconds delay;
  } cases[] = {{"300", 300ms},  {"1000", 1000ms}, {"+450", 450ms}, {"299", 600ms},  {"1001", 600ms},
               {"-500", 600ms}, {" 450", 600ms},  {"450 ", 600ms}, {"abc", 600ms},  {"", 600ms},
               {"+", 600ms},    {"++450", 600ms}, {"18446744073709551617", 600ms}, {"0450", 450ms},
               {nullptr, 600ms}};
  for (const auto& c : cases) EXPECT_EQ(early_card_delay(c.value), c.delay) << (c.value ? c.value : "unset");
}

// Unlike the early card switch, the value is not looked at: "0" and the empty string turn tracing
// on as well.
TEST(ConsumerSettings, TraceSpansWheneverSet) {
  EXPECT_TRUE(trace_spans_on("0"));
  EXPECT_TRUE(trace_spans_on(""));
  EXPECT_FALSE(trace_spans_on(nullptr));
}

TEST(ConsumerSettings, ReadFromTheEnvironment) {
  bv::testing::ScopedEnv card("BRISVANDER_EARLY_CARD", "1");
  bv::testing::ScopedEnv delay("BRISVANDER_EARLY_CARD_MS", "+450");
  bv::testing::ScopedEnv trace("BRISVANDER_TRACE_SPANS", "0");
  const ConsumerSettings s = consumer_settings_from_env();
  EXPECT_TRUE(s.early_cards);
  EXPECT_EQ(s.early_card_delay, 450ms);
  EXPECT_TRUE(s.trace_spans);
}

TEST(TraceLines, SpanLineOnlyForFinalsWithBothSpanFields) {
  // The mixed blanks check that a run of spaces or a tab separates words once, giving words=4. The
  // odd microseconds check truncation: 1,234,999 prints as 1234.
  records::TranscriptFinal with_span{records::AudioSource::Loopback, " what is\tyour  name? ", 5, records::SpeechSpan{1'234'999, 2'500'001}};
  EXPECT_EQ(trace_transcript_span(with_span, 3'000'999, 2'100'000),
            "transcript span: source=Loopback start_ms=1234 end_ms=2500 words=4 final_ms=3000 question_ms=2100");
  // Truncation is toward zero, so -1,999 us prints as -1; rounding down would print -2.
  EXPECT_EQ(trace_transcript_span(with_span, -1'999, std::nullopt),
            "transcript span: source=Loopback start_ms=1234 end_ms=2500 words=4 final_ms=-1 question_ms=-");
  records::TranscriptFinal no_span{records::AudioSource::Mic, "hello", 5, std::nullopt};
  EXPECT_EQ(trace_transcript_span(no_span, 1000, 10), std::nullopt);
  EXPECT_EQ(trace_transcript_span(records::TranscriptInterim{records::AudioSource::Mic, "hi", 1}, 1000, 10), std::nullopt);
}

TEST(TraceLines, LatencyLineWithEveryFieldAndWithNone) {
  CascadeTiming full;
  // The search time is the length of this pair, 35,999 us, cut to 35 ms. The detect, answer and
  // shown times count from the third argument, 1,000,000: the answer at 1,080,500 gives 80.
  full.search_span = std::pair{1'010'000, 1'045'999};
  full.answer_time = 1'080'500;
  full.pairs = 12;
  full.outcome = "trig";
  full.resolved_time = 1'003'000;
  full.question = true;
  EXPECT_EQ(trace_live_latency(AudioSource::Loopback, 700'000, 1'000'000, full, 1'090'000),
            "src=Loopback asr_ms=300 q=y out=trig detect_ms=3 search_ms=35 answer_ms=80 shown_ms=90 pairs=12");
  CascadeTiming bare;
  bare.resolved_time = 999'500;  // before c_us: truncated toward zero
  EXPECT_EQ(trace_live_latency(AudioSource::Mic, std::nullopt, 1'000'000, bare, std::nullopt),
            "src=Mic asr_ms=- q=n out=none detect_ms=0 search_ms=- answer_ms=- shown_ms=- pairs=-");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::live

// Speech spans: the 1.5 s gap rule, per source, and take clearing the span.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "base/panic.hpp"
#include "live/speech_spans.hpp"

namespace bv::live {
namespace {
namespace BV_UNITY_ID {

using transcription::AudioSource;
using Span = std::optional<std::pair<std::int64_t, std::int64_t>>;

// Checks how speech marks, given in microseconds, are joined into one span per audio source. A
// mark extends the current span or, after too long a gap, replaces it; take then hands over the
// span's first and last mark and leaves nothing behind. The table covers the limit of 1,500,000 us
// on both sides, marks that go backwards, and the ends of the integer range, where a plain signed
// subtraction would overflow.
TEST(SpeechSpans, GapsLongerThanOneAndAHalfSecondsStartANewSpan) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> marks;
    Span taken;
  } cases[] = {
      {"two close marks, then a gap of 1.6 s", {0, 1'000'000, 2'600'000}, std::pair{2'600'000, 2'600'000}},
      {"exactly 1.5 s apart stay in one span", {0, 1'500'000}, std::pair{0, 1'500'000}},
      {"1.5 s and 1 us apart start a new one", {0, 1'500'001}, std::pair{1'500'001, 1'500'001}},
      {"a mark earlier than the last never opens a span", {5'000'000, 1'000'000}, std::pair{5'000'000, 1'000'000}},
      {"far-apart extremes do not overflow",
       {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()},
       std::pair{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()}},
      {"no marks", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SpeechSpans spans;
    for (const auto t : c.marks) spans.mark(AudioSource::Loopback, t);
    EXPECT_EQ(spans.take(AudioSource::Loopback), c.taken) << c.name;
    EXPECT_EQ(spans.take(AudioSource::Loopback), std::nullopt) << c.name << ": take clears";
  }
}

TEST(SpeechSpans, SourcesAreKeptApart) {
  SpeechSpans spans;
  spans.mark(AudioSource::Mic, 100);
  spans.mark(AudioSource::Loopback, 200);
  spans.mark(AudioSource::Mic, 300);
  // The loopback mark at 200 falls between the two microphone marks and neither splits nor moves
  // their span.
  EXPECT_EQ(spans.take(AudioSource::Mic), (Span{std::pair{100, 300}}));
  EXPECT_EQ(spans.take(AudioSource::Loopback), (Span{std::pair{200, 200}}));
  // 7 names no source, so the call panics instead of marking some other source's span.
  EXPECT_THROW(spans.mark(static_cast<AudioSource>(7), 0), Panic);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::live

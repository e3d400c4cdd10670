#pragma once
// The current stretch of speech of each source: the cleaning threads mark
// every speech frame, the transcript consumer takes the span when the
// source's final text arrives. A plain value; the live session shares one
// behind a Guarded lock.
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "transcription/audio.hpp"

namespace bv::live {

// A gap longer than this between two marks starts a new span.
inline constexpr std::int64_t kSpanGapUs = 1'500'000;

class SpeechSpans {
 public:
  // Speech on `source` at `t_us` (live clock). A mark earlier than the last
  // one never opens a span (signed compare). A source outside the two panics.
  void mark(transcription::AudioSource source, std::int64_t t_us);
  // The source's (start, last) when both are known; clears the source either way.
  std::optional<std::pair<std::int64_t, std::int64_t>> take(transcription::AudioSource source);

 private:
  struct Span {
    std::optional<std::int64_t> start_us;
    std::optional<std::int64_t> last_us;
  };
  std::array<Span, transcription::kSourceCount> spans_{};
};

}  // namespace bv::live

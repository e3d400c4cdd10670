#include "live/speech_spans.hpp"

#include "base/panic.hpp"

namespace bv::live {

namespace {
std::size_t checked_index(transcription::AudioSource source) {
  const std::size_t index = transcription::source_index(source);
  if (index >= transcription::kSourceCount) panic("speech spans: no such source");
  return index;
}
}  // namespace

void SpeechSpans::mark(transcription::AudioSource source, std::int64_t t_us) {
  Span& span = spans_[checked_index(source)];
  // The difference is taken in 128 bits so that far-apart marks cannot overflow.
  if (!span.last_us || static_cast<__int128>(t_us) - *span.last_us > kSpanGapUs) span.start_us = t_us;
  span.last_us = t_us;
}

std::optional<std::pair<std::int64_t, std::int64_t>> SpeechSpans::take(transcription::AudioSource source) {
  Span& span = spans_[checked_index(source)];
  std::optional<std::pair<std::int64_t, std::int64_t>> out;
  if (span.start_us && span.last_us) out.emplace(*span.start_us, *span.last_us);
  span = {};
  return out;
}

}  // namespace bv::live

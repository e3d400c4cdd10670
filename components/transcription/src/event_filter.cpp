/*
 * Drops text events whose timestamp does not advance, tracking partials and finals separately for
 * each source, and lets events without text through.
 */
#include "transcription/event_filter.hpp"

namespace bv::transcription {

bool EventFilter::admit(const TranscriptEvent& event) {
  const SourceText* text = event.source_text();
  if (!text) return true;
  Stamps& stamps = event.kind() == TranscriptEventKind::Partial ? last_partial_ : last_final_;
  std::optional<std::int64_t>& last = stamps[source_index(text->source)];
  // An equal stamp is dropped too: after 500, another 500 is refused and 501 passes. A refused
  // event leaves the stored stamp unchanged.
  if (last && text->at_us <= *last) {
    ++dropped_;
    return false;
  }
  last = text->at_us;
  return true;
}

}  // namespace bv::transcription

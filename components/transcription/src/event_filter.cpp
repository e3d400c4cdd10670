#include "transcription/event_filter.hpp"

namespace bv::transcription {

bool EventFilter::admit(const TranscriptEvent& event) {
  Stamps* stamps;
  AudioSource source;
  std::int64_t at_us;
  if (const auto* p = event.get_if<TranscriptEvent::Partial>()) {
    stamps = &last_partial_;
    source = p->source;
    at_us = p->at_us;
  } else if (const auto* f = event.get_if<TranscriptEvent::Final>()) {
    stamps = &last_final_;
    source = f->source;
    at_us = f->at_us;
  } else {
    return true;
  }
  std::optional<std::int64_t>& last = (*stamps)[source_index(source)];
  if (last && at_us <= *last) {
    ++dropped_;
    return false;
  }
  last = at_us;
  return true;
}

}  // namespace bv::transcription

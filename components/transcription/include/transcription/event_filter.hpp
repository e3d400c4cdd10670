#pragma once
// Refuses Partial and Final events whose at_us is not newer than the last one
// admitted for the same kind and source; tiers replay audio after a switch,
// so stale texts would otherwise be shown twice. The live consumer owns one
// and passes every drained event through it. No lock, never fails.
#include <array>
#include <cstdint>
#include <optional>

#include "transcription/audio.hpp"
#include "transcription/event.hpp"

namespace bv::transcription {

class EventFilter {
 public:
  // True when the caller is to use the event. EndOfUtterance, Error,
  // TierChanged and Unavailable always pass and are not recorded. Partials
  // and finals are judged apart; an equal stamp is refused (signed compare).
  bool admit(const TranscriptEvent& event);

  // Events refused so far.
  std::uint64_t dropped() const { return dropped_; }

 private:
  using Stamps = std::array<std::optional<std::int64_t>, kSourceCount>;  // by source index
  Stamps last_partial_{};
  Stamps last_final_{};
  std::uint64_t dropped_ = 0;
};

}  // namespace bv::transcription

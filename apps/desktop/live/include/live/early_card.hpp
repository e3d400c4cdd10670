#pragma once
// Early answer cards: when a source's interim text stays the same (once
// normalised) for the delay and reads as exactly one question, the consumer
// answers it before the final arrives, and skips the final that repeats it.
// Owned by the transcript consumer's thread; no locks.
#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "transcription/audio.hpp"

namespace bv::live {

// The text's words (maximal runs of letters or digits: ASCII, and from
// U+00AA on the Unicode alphabetic and numeric characters), each lowercased,
// joined by one space: "What's your NAME?" gives "what s your name".
std::string normalize_card_text(std::string_view text);

class EarlyCards {
 public:
  // Records an interim text; one that normalises as the pending one keeps
  // the earlier text and its time. A source outside the two panics (here
  // and below).
  void update(transcription::AudioSource source, std::string_view text, Instant now);
  // The pending text as received once it has waited `delay`, is not blank,
  // reads as a question and splits into exactly one; at most once a turn.
  std::optional<std::string> poll(transcription::AudioSource source, Instant now, std::chrono::nanoseconds delay);
  // Forgets the pending text and the card of the turn.
  void clear(transcription::AudioSource source);
  // Forgets both; true when a card was shown and the final normalises to it.
  bool take_shown(transcription::AudioSource source, std::string_view final_text);

 private:
  struct Entry {
    std::optional<std::string> pending;
    Instant pending_since{};
    std::optional<std::string> shown;  // normalised
  };
  Entry& entry(transcription::AudioSource source);
  std::array<Entry, transcription::kSourceCount> entries_{};
};

}  // namespace bv::live

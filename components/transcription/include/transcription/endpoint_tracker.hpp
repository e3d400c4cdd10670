#pragma once
// Decides per source when a speaker's turn has ended, from the transcript
// events, the passing of time and the text of the turn, and keeps one speech
// marker for the session (speech heard within the hold). A plain value: the
// live session shares one behind a mutex between the consumer (poll, observe)
// and the cleaning threads (note_speech, speech_heard). Never fails or blocks.
//
// Every now_us is signed microseconds on one monotonic clock shared by all
// callers; the tracker never looks at an event's at_us. Waits saturate, and a
// time earlier than a turn's start counts as no wait at all.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transcription/audio.hpp"
#include "transcription/event.hpp"

namespace bv::transcription {

enum class EndpointReason : std::uint8_t { ProviderSignal = 0, Semantic = 1, FixedTimer = 2 };

// "provider_signal", "semantic" or "fixed_timer".
std::string_view endpoint_reason_name(EndpointReason reason);

// Durations in microseconds; the defaults are the live pipeline's.
struct EndpointTrackerSettings {
  std::uint64_t semantic_wait_us = 400'000;    // shortest wait before the text test may end a turn
  std::uint64_t hard_timeout_us = 700'000;     // the turn ends whatever the text says
  std::uint64_t speech_hold_us = 45'000'000;  // the speech marker's life after the last speech
};

struct SourceTurn {
  AudioSource source = AudioSource::Mic;
  // Time of the latest Partial or Final since the last end of turn; none while idle.
  std::optional<std::int64_t> pending_since_us;
  std::string text;  // that latest text (replaced, not appended); emptied at each end of turn
  std::uint64_t semantic_wait_us = 0;
  std::uint64_t hard_timeout_us = 0;
};

struct EndpointReport {
  AudioSource source = AudioSource::Mic;
  // From the turn's latest text to the decision; 0 when a provider signal
  // closes a turn with nothing pending.
  std::int64_t waited_us = 0;
  EndpointReason reason = EndpointReason::ProviderSignal;

  bool operator==(const EndpointReport&) const = default;
};

class EndpointTracker {
 public:
  explicit EndpointTracker(EndpointTrackerSettings settings = {});

  // Feeds one event at now_us. A Partial or Final opens or restarts the
  // source's turn; an EndOfUtterance closes it and gives a ProviderSignal
  // report; the other kinds change nothing.
  std::optional<EndpointReport> observe(const TranscriptEvent& event, std::int64_t now_us);

  // Expires the speech marker, then ends each pending turn whose wait reached
  // the hard timeout (FixedTimer), or the semantic wait with a text that ends
  // a sentence (Semantic). Reports in source order; empty when nothing ended.
  std::vector<EndpointReport> poll(std::int64_t now_us);

  // A cleaning thread found a speech frame at now_us.
  void note_speech(std::int64_t now_us);
  // Speech was noted and has not yet expired in a poll.
  bool speech_heard() const { return speech_heard_; }

  // The source's turn record; null before the source sent anything.
  const SourceTurn* turn(AudioSource source) const;

 private:
  std::array<std::optional<SourceTurn>, kSourceCount> turns_{};  // by source index
  std::optional<std::int64_t> last_speech_us_;
  bool speech_heard_ = false;
  std::uint64_t semantic_wait_us_;
  std::uint64_t hard_timeout_us_;
  std::uint64_t speech_hold_us_;
};

}  // namespace bv::transcription

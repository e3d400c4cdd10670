#pragma once
// What a session emits on its event channel: a one-byte kind and its payload.
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "base/channel.hpp"
#include "transcription/audio.hpp"

namespace bv::transcription {

enum class TranscriptEventKind : std::uint8_t { Partial, Final, EndOfUtterance, Error, TierChanged, Unavailable };

// The payload that Partial and Final share.
struct SourceText {
  AudioSource source = AudioSource::Mic;
  std::int64_t at_us = 0;  // on the clock of the chunks' captured_at_us
  std::string text;
  bool operator==(const SourceText&) const = default;
};

struct TranscriptEvent {
  // Interim text of a source; a later Partial or Final of the source replaces it.
  struct Partial : SourceText {
    bool operator==(const Partial&) const = default;
  };
  // Settled text of a source.
  struct Final : SourceText {
    bool operator==(const Final&) const = default;
  };
  // The speaker of the source stopped.
  struct EndOfUtterance {
    AudioSource source = AudioSource::Mic;
    bool operator==(const EndOfUtterance&) const = default;
  };
  // The emitting session failed.
  struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
  };
  // The tier in use changed, or transcription works again after an outage.
  struct TierChanged {
    bool is_local = false;
    std::string reason;
    bool operator==(const TierChanged&) const = default;
  };
  // No tier could be opened.
  struct Unavailable {
    std::string message;
    bool operator==(const Unavailable&) const = default;
  };

  // The alternatives stand in kind order, so the index is the kind's tag.
  using Payload = std::variant<Partial, Final, EndOfUtterance, Error, TierChanged, Unavailable>;
  Payload payload;

  TranscriptEventKind kind() const { return static_cast<TranscriptEventKind>(payload.index()); }
  template <typename P>
  const P* get_if() const {
    return std::get_if<P>(&payload);
  }
  // The source, stamp and text of a Partial or Final; null for the other kinds.
  const SourceText* source_text() const {
    if (const auto* p = get_if<Partial>()) return p;
    return get_if<Final>();
  }

  static TranscriptEvent partial(AudioSource source, std::int64_t at_us, std::string text) {
    return {Partial{{source, at_us, std::move(text)}}};
  }
  static TranscriptEvent final_text(AudioSource source, std::int64_t at_us, std::string text) {
    return {Final{{source, at_us, std::move(text)}}};
  }
  static TranscriptEvent end_of_utterance(AudioSource source) { return {EndOfUtterance{source}}; }
  static TranscriptEvent error(std::string message) { return {Error{std::move(message)}}; }
  static TranscriptEvent tier_changed(bool is_local, std::string reason) {
    return {TierChanged{is_local, std::move(reason)}};
  }
  static TranscriptEvent unavailable(std::string message) { return {Unavailable{std::move(message)}}; }

  bool operator==(const TranscriptEvent&) const = default;
};

// A session's event channel: base's unbounded channel. Sending never blocks
// and fails (handing the event back) only once the receiver is gone; the
// receiver tells Empty or Timeout apart from Disconnected.
using EventSender = bv::Sender<TranscriptEvent>;
using EventReceiver = bv::Receiver<TranscriptEvent>;

inline std::pair<EventSender, EventReceiver> make_event_channel() { return bv::make_channel<TranscriptEvent>(); }

}  // namespace bv::transcription

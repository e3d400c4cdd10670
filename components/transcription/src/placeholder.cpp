#include "transcription/placeholder.hpp"

#include "base/panic.hpp"

namespace bv::transcription {

TranscriptionResult<void> NullSession::push_audio(AudioSource, std::span<const float>, std::int64_t) {
  return std::unexpected(TranscriptionError::session_closed());
}

TranscriptionResult<void> NullSession::set_key_terms(std::vector<KeyTerm>) {
  return std::unexpected(TranscriptionError::session_closed());
}

EventReceiver& NullSession::events() {
  bv::panic("internal error: entered unreachable code: NullSession is never polled for events");
}

TranscriptionResult<SessionTotals> NullSession::finish() && { return SessionTotals{}; }

void NullSession::set_cloud_allowed(bool) {}

double NullSession::cloud_seconds() const { return 0.0; }

ParkedSession::ParkedSession() {
  auto [sender, receiver] = make_event_channel();
  // The sending end is kept although nothing is sent on it: dropping it would make the stream read
  // as closed rather than quiet.
  sender_.emplace(std::move(sender));
  receiver_.emplace(std::move(receiver));
}

TranscriptionResult<void> ParkedSession::push_audio(AudioSource, std::span<const float>, std::int64_t) { return {}; }

TranscriptionResult<void> ParkedSession::set_key_terms(std::vector<KeyTerm>) { return {}; }

EventReceiver& ParkedSession::events() {
  if (!receiver_) bv::panic("internal error: ParkedSession polled for events after finish");
  return *receiver_;
}

TranscriptionResult<SessionTotals> ParkedSession::finish() && {
  // Both ends go, so a call to events after this panics.
  sender_.reset();
  receiver_.reset();
  return SessionTotals{};
}

void ParkedSession::set_cloud_allowed(bool) {}

double ParkedSession::cloud_seconds() const { return 0.0; }

}  // namespace bv::transcription

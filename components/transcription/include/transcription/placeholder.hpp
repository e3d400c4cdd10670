#pragma once
// Placeholder sessions that fill the failover's current-session slot: a
// NullSession while one tier is closed and the next opened, a ParkedSession
// while every tier is down (so the supervisor's wait for events times out).
#include <optional>

#include "transcription/session.hpp"

namespace bv::transcription {

// No state at all. Pushes and key terms fail with SessionClosed; events() is a
// programming error and panics.
class NullSession final : public TranscriptionSession {
 public:
  TranscriptionResult<void> push_audio(AudioSource source, std::span<const float> samples,
                                       std::int64_t captured_at_us) override;
  TranscriptionResult<void> set_key_terms(std::vector<KeyTerm> terms) override;
  EventReceiver& events() override;
  TranscriptionResult<SessionTotals> finish() && override;
  void set_cloud_allowed(bool allowed) override;
  double cloud_seconds() const override;
};

// Holds both ends of a fresh channel on which nothing arrives and which never
// disconnects until finish. Pushes succeed and the audio is discarded.
class ParkedSession final : public TranscriptionSession {
 public:
  ParkedSession();

  TranscriptionResult<void> push_audio(AudioSource source, std::span<const float> samples,
                                       std::int64_t captured_at_us) override;
  TranscriptionResult<void> set_key_terms(std::vector<KeyTerm> terms) override;
  EventReceiver& events() override;
  TranscriptionResult<SessionTotals> finish() && override;
  void set_cloud_allowed(bool allowed) override;
  double cloud_seconds() const override;

 private:
  std::optional<EventSender> sender_;
  std::optional<EventReceiver> receiver_;
};

}  // namespace bv::transcription

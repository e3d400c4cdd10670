#pragma once
// The Gemini Live tier: each source streams 16 kHz PCM in base64 inside JSON
// messages to the live host, marks speech with activity messages from its own
// ManualActivityDetector unless the service is asked to detect it, resumes the
// server-side session after the service announces it will go away, and turns
// the input transcriptions into Partial, Final and EndOfUtterance events.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transcription/cloud_stream/hosts.hpp"
#include "transcription/cloud_stream/stream.hpp"
#include "transcription/cloud_worker/loop.hpp"
#include "transcription/cloud_worker/worker_session.hpp"
#include "transcription/credential.hpp"
#include "transcription/gemini/activity_detector.hpp"
#include "transcription/session.hpp"

namespace bv::transcription::gemini {

// The service's names; they cannot be confirmed here, so they live in this one place.
inline constexpr std::string_view kModel = "models/gemini-3.5-transcribe-live";
inline constexpr std::string_view kAudioMimeType = "audio/pcm;rate=16000";
inline constexpr std::string_view kTranscriptionMode = "VERBATIM";
inline constexpr std::string_view kActivityStartMessage = R"({"realtimeInput":{"activityStart":{}}})";
inline constexpr std::string_view kActivityEndMessage = R"({"realtimeInput":{"activityEnd":{}}})";
inline constexpr std::string_view kStreamEndMessage = R"({"realtimeInput":{"audioStreamEnd":true}})";
inline constexpr std::string_view kActivitySetting = "BRISVANDER_GEMINI_ACTIVITY";
inline constexpr std::string_view kEndOfSpeechSetting = "BRISVANDER_GEMINI_END_OF_SPEECH";
// The keepalive is 100 ms of silence, sent after this long without audio.
inline constexpr std::size_t kKeepAliveSamples = 1600;
inline constexpr std::chrono::seconds kKeepAliveIdle{10};

// BRISVANDER_GEMINI_ACTIVITY is "server" once trimmed (case-sensitive).
bool server_activity_requested();

// BRISVANDER_GEMINI_END_OF_SPEECH: "low" or "high", optionally ":" and 100 to
// 2000 ms; anything else gives neither key.
struct EndOfSpeech {
  std::string sensitivity;  // "END_SENSITIVITY_LOW" or "END_SENSITIVITY_HIGH"
  std::optional<std::uint32_t> silence_ms;
  bool operator==(const EndOfSpeech&) const = default;
};
std::optional<EndOfSpeech> parse_end_of_speech(std::string_view value);
std::optional<EndOfSpeech> end_of_speech_setting();

// The setup message from the worker's key terms, language codes and
// resumption handle; the handle is taken out, since a session resumes once.
// Reads both settings. Texts that are not UTF-8 cannot be written: the
// writer's error text.
std::expected<std::string, std::string> build_gemini_setup(const std::vector<std::string>& key_terms,
                                                           const std::vector<std::string>& languages,
                                                           std::optional<std::string>& handle);

// The audio message of the samples as 16-bit PCM in base64.
std::string audio_message(std::span<const float> samples);
// The keepalive message (4341 bytes).
const std::string& keepalive_message();

// The address checked against the live host, then the stream with no extra
// header: the access data travels in the address's own query.
TranscriptionResult<cloud_stream::CloudStream> open_live_socket(std::string_view host, std::string_view url,
                                                                const cloud_stream::CloudStreamOptions& options);

// Sends one audio message; its length in bytes.
TranscriptionResult<std::size_t> send_audio_message(cloud_stream::CloudStream& stream, std::span<const float> samples);

// The text held between messages and the handle that resumes the session.
struct TurnState {
  std::optional<std::string> pending;
  std::optional<std::string> handle;
};

// What one service text gave: the events in order, and whether the service
// is going away (the worker reconnects at once).
struct ServerMessageOutcome {
  std::vector<TranscriptEvent> events;
  bool go_away = false;
};
// Unreadable texts (not JSON, trailing text, a listed key twice or of the
// wrong type) give nothing and change nothing.
ServerMessageOutcome handle_server_message(TurnState& state, AudioSource source, std::string_view text);

// Sends the detector's events in order: audio as audio messages (counted,
// with their seconds, noted as the last audio), starts and ends as activity
// messages (counted); stops at the first failure.
TranscriptionResult<void> send_activity_events(cloud_worker::LiveStream& live, const std::vector<ActivityEvent>& events);

// Empties the queue, chunk by chunk, through the detector when there is one,
// else one audio message a chunk; stops at the first failure.
TranscriptionResult<void> forward_queued_audio(cloud_worker::LiveStream& live, ManualActivityDetector* detector);

class GeminiProvider final : public TranscriptionProvider {
 public:
  explicit GeminiProvider(CredentialSource credentials, std::string host = cloud_stream::cloud_speech_hosts().gemini,
                          cloud_stream::CloudStreamOptions stream_options = {});

  // Always a session; an unreachable service shows as each worker's Error event.
  TranscriptionResult<SessionPtr> start_session(SessionConfig config) override;
  bool is_local() const override { return false; }

 private:
  CredentialSource credentials_;
  std::string host_;
  cloud_stream::CloudStreamOptions stream_options_;
};

// The body of one worker thread.
void gemini_worker_loop(cloud_worker::WorkerContext& context, const std::string& host);

}  // namespace bv::transcription::gemini

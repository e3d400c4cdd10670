#pragma once
// The ElevenLabs tier: each source streams base64 16-bit PCM in JSON messages
// to ElevenLabs' realtime endpoint, which commits by voice activity; partial
// and committed transcripts come back as Partial, Final and EndOfUtterance
// events, the service's error messages as one Error that ends the worker.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "transcription/cloud_stream/hosts.hpp"
#include "transcription/cloud_stream/stream.hpp"
#include "transcription/cloud_worker/wire.hpp"
#include "transcription/cloud_worker/worker_session.hpp"
#include "transcription/credential.hpp"
#include "transcription/elevenlabs/connection.hpp"
#include "transcription/session.hpp"

namespace bv::transcription::elevenlabs {

inline constexpr std::uint32_t kSampleRateHz = 16'000;
// Silence sent when nothing was sent for kKeepAliveIdle.
inline constexpr std::size_t kKeepAliveSamples = 1'600;
inline constexpr std::chrono::seconds kKeepAliveIdle{10};
// The longest the finish waits for the committed transcript.
inline constexpr std::chrono::milliseconds kFinishWait{2000};

class ElevenLabsProvider final : public TranscriptionProvider {
 public:
  // `hosts` are the five host settings in check order; the source yields
  // the address alone (it carries the token).
  explicit ElevenLabsProvider(CredentialSource credentials,
                              ElevenLabsHosts hosts = cloud_stream::cloud_speech_hosts().elevenlabs,
                              cloud_stream::CloudStreamOptions stream_options = {});

  // Always a session; an unreachable service shows as each worker's Error event.
  TranscriptionResult<SessionPtr> start_session(SessionConfig config) override;
  bool is_local() const override { return false; }

 private:
  CredentialSource credentials_;
  ElevenLabsHosts hosts_;
  cloud_stream::CloudStreamOptions stream_options_;
};

// {"audio_base_64":...,"commit":...,"message_type":"input_audio_chunk","sample_rate":...}
// written compactly in this key order.
std::string audio_chunk_message(std::span<const std::uint8_t> audio, std::uint32_t sample_rate, bool commit);

// The service's messages, tagged by "message_type".
struct PartialTranscript {
  std::string text;
  bool operator==(const PartialTranscript&) const = default;
};
struct CommittedTranscript {
  std::string text;
  bool operator==(const CommittedTranscript&) const = default;
};
// One of the twelve error messages; `kind` is its "message_type".
struct ServiceError {
  std::string kind;
  std::string error;
  bool operator==(const ServiceError&) const = default;
};
struct OtherMessage {
  bool operator==(const OtherMessage&) const = default;
};
using ServerMessage = std::variant<PartialTranscript, CommittedTranscript, ServiceError, OtherMessage>;

// True for the twelve error kinds ("error", "auth_error", ...).
bool is_error_kind(std::string_view message_type);
cloud_worker::Read<ServerMessage> parse_server_message(std::string_view text);

// Partial for a non-blank partial, Final then EndOfUtterance for a non-blank
// committed transcript (texts untrimmed), "{source} ElevenLabs: {error}"
// for an error message; nothing for anything else.
std::vector<TranscriptEvent> server_message_to_events(AudioSource source, std::string_view text);

// The body of one worker thread.
void elevenlabs_worker_loop(cloud_worker::WorkerContext& context, const ElevenLabsHosts& hosts);

}  // namespace bv::transcription::elevenlabs

#pragma once
// The Sarvam tier through the maker's relay: each source streams base64
// 16 kHz 16-bit PCM in small JSON messages to the relay, which answers with
// partial and final transcripts, voice-activity notes and errors. The relay's
// messages are read leniently (two spellings of the kind, fields at the top
// or under "data"); a fatal error ends the worker. No set-up is sent: the
// address and the ticket come whole from the front end, and key terms are
// ignored.
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "transcription/cloud_stream/hosts.hpp"
#include "transcription/cloud_stream/stream.hpp"
#include "transcription/cloud_worker/loop.hpp"
#include "transcription/cloud_worker/worker_session.hpp"
#include "transcription/credential.hpp"
#include "transcription/session.hpp"

namespace bv::transcription::sarvam {

inline constexpr std::string_view kFlushMessage = R"({"event":"flush"})";
inline constexpr std::string_view kEndMessage = R"({"event":"end"})";
// 100 ms of 16 kHz silence, sent after kKeepAliveIdle without audio.
inline constexpr std::size_t kKeepAliveSamples = 1'600;
inline constexpr std::chrono::seconds kKeepAliveIdle{10};
// The longest the finish waits while a partial is pending.
inline constexpr std::chrono::milliseconds kFinishWait{1500};

class SarvamRelayProvider final : public TranscriptionProvider {
 public:
  // `host` is the relay host setting; `stream_options` reach every
  // connection (trust roots, ledger, clock: the product's when left default).
  explicit SarvamRelayProvider(CredentialSource credentials,
                               std::string host = cloud_stream::cloud_speech_hosts().sarvam,
                               cloud_stream::CloudStreamOptions stream_options = {});

  // Always a session; an unreachable relay shows as each worker's Error event.
  TranscriptionResult<SessionPtr> start_session(SessionConfig config) override;
  bool is_local() const override { return false; }

 private:
  CredentialSource credentials_;
  std::string host_;
  cloud_stream::CloudStreamOptions stream_options_;
};

// The padded base64 of the chunk's 16-bit PCM; empty for an empty chunk.
std::string sarvam_encode_audio(std::span<const float> samples);
// {"event":"audio_input","audio":"<base64>"}
std::string audio_message(std::string_view base64_audio);
// The audio message of kKeepAliveSamples zero samples.
const std::string& keepalive_message();

// Every queued chunk as its own audio message, oldest first (see
// LiveStream::send_queued); the first failed send's error.
TranscriptionResult<void> sarvam_send_queued_audio(cloud_worker::LiveStream& live);

// What one relay text means. Texts arrive trimmed.
struct SarvamMessage {
  struct Partial {
    std::string text;
    bool operator==(const Partial&) const = default;
  };
  struct Final {
    std::string text;
    bool operator==(const Final&) const = default;
  };
  struct SpeechStart {
    bool operator==(const SpeechStart&) const = default;
  };
  struct SpeechEnd {
    bool operator==(const SpeechEnd&) const = default;
  };
  struct Error {
    std::optional<std::string> code;  // only a short code of letters, digits, "." and "_"
    bool is_fatal = true;
    bool operator==(const Error&) const = default;
  };
  struct Other {
    bool operator==(const Other&) const = default;
  };
  std::variant<Partial, Final, SpeechStart, SpeechEnd, Error, Other> value;
  bool operator==(const SarvamMessage&) const = default;
};
SarvamMessage sarvam_parse_message(std::string_view text);

// Updates the pending partial and gives the events of one text, in order.
std::vector<TranscriptEvent> sarvam_handle_message(std::string& pending_partial, AudioSource source,
                                                   std::string_view text);
// The pending partial as a Final when not blank, leaving it empty.
std::vector<TranscriptEvent> flush_pending_partial(std::string& pending_partial, AudioSource source);

// One attempt: the address on the relay host, the bearer ticket check, then
// the stream with the authorization as its header. Nothing is sent on it yet.
TranscriptionResult<cloud_stream::CloudStream> sarvam_connect(const CloudCredential& credential,
                                                              const std::string& host,
                                                              const cloud_stream::CloudStreamOptions& options);
// Up to three attempts with a fresh credential each (see connect_with_retry).
cloud_worker::ConnectOutcome sarvam_connect_with_retry(cloud_worker::WorkerContext& context, const std::string& host);

// The body of one worker thread.
void sarvam_worker_loop(cloud_worker::WorkerContext& context, const std::string& host);

}  // namespace bv::transcription::sarvam

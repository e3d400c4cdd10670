#pragma once
// The OpenAI realtime transcription tier: each source streams its audio,
// resampled to 24 kHz 16-bit PCM, as base64 in JSON append messages to the
// realtime host; the service's item deltas, completions and failures come
// back as Partial, Final and EndOfUtterance events, its error message as one
// Error that ends the worker. No session set-up is sent: the address and the
// authorization come whole from the front end, and key terms are ignored.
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
#include "transcription/cloud_worker/wire.hpp"
#include "transcription/cloud_worker/worker_session.hpp"
#include "transcription/credential.hpp"
#include "transcription/session.hpp"

namespace bv::transcription::openai {

inline constexpr std::string_view kCommitMessage = R"({"type":"input_audio_buffer.commit"})";
// 100 ms of 24 kHz silence, sent after kKeepAliveIdle without audio.
inline constexpr std::size_t kKeepAliveBytes = 4'800;
inline constexpr std::chrono::seconds kKeepAliveIdle{10};
// The longest the finish waits while items are pending.
inline constexpr std::chrono::milliseconds kFinishWait{1500};
// A server could start items it never completes, or grow one without end:
// the oldest pending item gives way (as a Final) beyond kMaxPendingItems,
// and an item's text stops growing at kMaxItemTextBytes.
inline constexpr std::size_t kMaxPendingItems = 32;
inline constexpr std::size_t kMaxItemTextBytes = 16 * 1024;

class OpenAiRealtimeProvider final : public TranscriptionProvider {
 public:
  // `host` is the realtime host setting; `stream_options` reach every
  // connection (trust roots, ledger, clock: the product's when left default).
  explicit OpenAiRealtimeProvider(CredentialSource credentials,
                                  std::string host = cloud_stream::cloud_speech_hosts().openai,
                                  cloud_stream::CloudStreamOptions stream_options = {});

  // Always a session; an unreachable service shows as each worker's Error event.
  TranscriptionResult<SessionPtr> start_session(SessionConfig config) override;
  bool is_local() const override { return false; }

 private:
  CredentialSource credentials_;
  std::string host_;
  cloud_stream::CloudStreamOptions stream_options_;
};

// The resampler's carry between the chunks of one source.
struct ResampleState {
  bool has_last = false;
  float last = 0.0f;
  // The next output's read position, in input samples from the carried one.
  double position = 0.0;
  bool operator==(const ResampleState&) const = default;
};

// 16 kHz to 24 kHz by linear interpolation over the carried sample and the
// chunk, as the base64 of 16-bit little-endian PCM; an empty chunk gives the
// empty text and leaves the state alone.
std::string openai_resample_24k(ResampleState& state, std::span<const float> samples);

// Every queued chunk resampled as its own append, oldest first (see
// LiveStream::send_queued); the first failed send's error.
TranscriptionResult<void> openai_send_queued_audio(cloud_worker::LiveStream& live, ResampleState& state);

// {"type":"input_audio_buffer.append","audio":"<base64>"}
std::string append_message(std::string_view base64_audio);
// The append of kKeepAliveBytes zero bytes.
const std::string& keepalive_message();

struct PendingItem {
  std::string item_id;
  std::string text;  // every delta so far, within kMaxItemTextBytes
  bool operator==(const PendingItem&) const = default;
};
using PendingItems = std::vector<PendingItem>;

// The service's messages, tagged by "type".
struct TranscriptionDelta {
  std::string item_id;
  std::string delta;
};
struct TranscriptionCompleted {
  std::string item_id;
  std::string transcript;
};
struct TranscriptionFailed {
  std::string item_id;
};
struct ServiceError {
  std::optional<std::string> code;
};
struct OtherMessage {};
using ServerMessage =
    std::variant<TranscriptionDelta, TranscriptionCompleted, TranscriptionFailed, ServiceError, OtherMessage>;
cloud_worker::Read<ServerMessage> parse_server_message(std::string_view text);

// Updates the items and gives the events of one text, in order; an
// unreadable text gives none and changes nothing.
std::vector<TranscriptEvent> openai_handle_message(PendingItems& items, AudioSource source, std::string_view text);
// The non-blank items as Finals in list order, leaving the list empty.
std::vector<TranscriptEvent> flush_pending_items(PendingItems& items, AudioSource source);

// One attempt: the address on `host`, the bearer check, then the stream with
// the authorization as its header. Nothing is sent on it yet.
TranscriptionResult<cloud_stream::CloudStream> openai_connect(const CloudCredential& credential,
                                                              const std::string& host,
                                                              const cloud_stream::CloudStreamOptions& options);

// The body of one worker thread.
void openai_worker_loop(cloud_worker::WorkerContext& context, const std::string& host);

}  // namespace bv::transcription::openai

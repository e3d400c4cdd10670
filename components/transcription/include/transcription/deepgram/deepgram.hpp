#pragma once
// The Deepgram tier: each source streams binary 16-bit PCM to Deepgram's live
// endpoint and reads its Results messages back as Partial, Final and
// EndOfUtterance events.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "transcription/cloud_stream/hosts.hpp"
#include "transcription/cloud_stream/stream.hpp"
#include "transcription/cloud_worker/worker_session.hpp"
#include "transcription/credential.hpp"
#include "transcription/session.hpp"

namespace bv::transcription::deepgram {

inline constexpr std::string_view kKeepAliveMessage = R"({"type":"KeepAlive"})";
inline constexpr std::string_view kFinalizeMessage = R"({"type":"Finalize"})";
inline constexpr std::string_view kCloseStreamMessage = R"({"type":"CloseStream"})";
// A keepalive goes out once this long has passed without a send.
inline constexpr std::chrono::seconds kKeepAliveIdle{4};
// How long the finish reads after Finalize.
inline constexpr std::chrono::milliseconds kFinishWait{1500};

class DeepgramProvider final : public TranscriptionProvider {
 public:
  // `host` is the streaming host setting; `stream_options` reach every
  // connection (trust roots, ledger, clock: the product's when left default).
  explicit DeepgramProvider(CredentialSource credentials,
                            std::string host = cloud_stream::cloud_speech_hosts().deepgram,
                            cloud_stream::CloudStreamOptions stream_options = {});

  // Always a session; an unreachable service shows as each worker's Error event.
  TranscriptionResult<SessionPtr> start_session(SessionConfig config) override;
  bool is_local() const override { return false; }

 private:
  CredentialSource credentials_;
  std::string host_;
  cloud_stream::CloudStreamOptions stream_options_;
};

// The events of one service text: a Results message gives its first
// alternative's transcript (when not empty) as Final or Partial, then
// EndOfUtterance when speech_final; anything unreadable or of another type
// gives none. Stamps are left 0 for the worker's stamper.
std::vector<TranscriptEvent> results_to_events(AudioSource source, std::string_view text);

// The body of one worker thread.
void deepgram_worker_loop(cloud_worker::WorkerContext& context, const std::string& host);

}  // namespace bv::transcription::deepgram

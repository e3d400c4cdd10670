#pragma once
// The worker of the tiers that hold unfinished transcript text between
// messages and send every queued chunk in each pass (OpenAI, the Sarvam
// relay): their own failures first turn the held text into Finals and then
// report; a service error is reported first and the held text follows; the
// finish announces the end, waits a moment while text is held, turns what is
// left into Finals and closes.
#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transcription/cloud_stream/profile.hpp"
#include "transcription/cloud_worker/loop.hpp"

namespace bv::transcription::cloud_worker {

struct HeldTextTier {
  // Sends every queued chunk (LiveStream::send_queued with the tier's message).
  std::function<TranscriptionResult<void>(LiveStream&)> send_audio;
  // Sent, counted, when nothing was sent for keepalive_idle.
  std::string keepalive;
  std::chrono::seconds keepalive_idle{10};
  // Sent uncounted when finishing begins, and after the held text's Finals
  // just before the close frame; a failure of either is ignored.
  std::vector<std::string> finish_start;
  std::vector<std::string> finish_end;
  std::chrono::milliseconds finish_wait{1500};
  // Reads one service text, updating the held text.
  MessageDecoder decode;
  // Whether the finish should go on waiting.
  std::function<bool()> holding;
  // The held text as Finals, leaving nothing held.
  std::function<std::vector<TranscriptEvent>()> flush;
};

// One connection attempt of a single-host tier: the vendor's profile with
// `host` as its one host, the address and bearer checks, then the stream with
// the authorization as its header.
TranscriptionResult<cloud_stream::CloudStream> connect_single_host(cloud_stream::CloudVendor vendor,
                                                                   const std::string& host,
                                                                   const CloudCredential& credential,
                                                                   const cloud_stream::CloudStreamOptions& options);

// Every queued chunk as the text message `compose` makes of it, counted at
// its length (see LiveStream::send_queued); the first failed send's error.
using TextComposer = std::function<std::string(std::span<const float>)>;
TranscriptionResult<void> send_queued_texts(LiveStream& live, const TextComposer& compose);

// A session of a tier that ignores key terms: one worker per listed source
// running `body`, set_key_terms accepting and dropping every list.
TranscriptionResult<SessionPtr> start_keyless_session(SessionConfig config, CredentialSource credentials,
                                                      cloud_stream::CloudStreamOptions options, WorkerBody body);

// Connects with `connect`, then runs passes until an ending.
void run_held_text_worker(WorkerContext& context, const Connector& connect, const HeldTextTier& tier);

}  // namespace bv::transcription::cloud_worker

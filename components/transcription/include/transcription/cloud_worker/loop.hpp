#pragma once
// The steps a cloud worker's passes are built from: sending the queued audio
// and reading one service message into stamped events, with the byte tally,
// the sent seconds and the last-send time kept as every tier keeps them.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "transcription/cloud_stream/stream.hpp"
#include "transcription/cloud_stream/tally.hpp"
#include "transcription/cloud_worker/worker_session.hpp"

namespace bv::transcription::cloud_worker {

// Sends one chunk as the tier's audio message; the counted bytes on success.
using ChunkSender = std::function<TranscriptionResult<std::size_t>(cloud_stream::CloudStream&, std::span<const float>)>;

// The connection's state inside a worker loop.
struct LiveStream {
  WorkerContext& context;
  cloud_stream::CloudStream stream;
  cloud_stream::EgressTally& tally;
  Instant last_send;

  // Seconds since the last send, in whole seconds as the keepalive rule compares them.
  long long idle_seconds() const;
  // Counts a sent message of `bytes` and notes the time.
  void note_sent(std::size_t bytes);

  // Sends every queued chunk, one message each, oldest first; each success
  // adds its bytes and the chunk's seconds. Returns the send error (the
  // chunks after it stay unsent) or success; `skip_failures` drops a failed
  // chunk and goes on instead (the drain at finish). `sent_any` tells
  // whether any chunk was queued at all.
  TranscriptionResult<void> send_queued(const ChunkSender& send, bool skip_failures, bool* sent_any = nullptr);
};

// What one read with its forwarding ended in.
struct ReadOutcome {
  std::optional<TranscriptionError> failure;  // the read failed
  bool message = false;                       // a text came
  bool receiver_gone = false;                 // the session's receiver is gone
  bool service_error = false;                 // an Error event was decoded (and forwarded)
  bool end_of_utterance = false;              // the batch held EndOfUtterance
};

using MessageDecoder = std::function<std::vector<TranscriptEvent>(AudioSource, std::string_view)>;

// One read_text: a text is counted as received, decoded and forwarded in
// order, stopping at a gone receiver or after an Error event.
ReadOutcome read_and_forward(LiveStream& live, const MessageDecoder& decode);

// How a pass ended: go on, open a new connection (new key terms), or end.
enum class PassEnd { Continue, Reconnect, End };
using Connector = std::function<ConnectOutcome(WorkerContext&)>;
using Pass = std::function<PassEnd(LiveStream&)>;

// The shape of every worker: one tally for its whole life; connect (a
// failure is reported as "connect" and ends it), then passes until one ends
// the worker or asks for a new connection.
void run_worker(WorkerContext& context, const Connector& connect, const Pass& pass);

}  // namespace bv::transcription::cloud_worker

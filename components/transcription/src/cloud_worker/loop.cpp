/*
 * Holds the connect, pass and reconnect loop shared by the cloud workers, with the send and read
 * steps a pass is built from. Both steps feed one egress tally, which outlives the single streams
 * and so spans reconnects.
 */
#include "transcription/cloud_worker/loop.hpp"

#include <chrono>
#include <utility>

namespace bv::transcription::cloud_worker {

// Whole seconds, rounded down: 4.9 seconds of silence counts as 4, so a threshold of 5 is not yet
// met.
long long LiveStream::idle_seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(context.clock().now() - last_send).count();
}

void LiveStream::note_sent(std::size_t bytes) {
  tally.add_sent(bytes);
  last_send = context.clock().now();
}

TranscriptionResult<void> LiveStream::send_queued(const ChunkSender& send, bool skip_failures, bool* sent_any) {
  // The queue is emptied up front, so audio pushed during the sends waits for the next call.
  std::vector<std::vector<float>> chunks = context.queue->pop_all();
  if (sent_any != nullptr) *sent_any = !chunks.empty();
  for (const std::vector<float>& chunk : chunks) {
    auto sent = send(stream, chunk);
    if (!sent) {
      if (skip_failures) continue;
      return std::unexpected(std::move(sent.error()));
    }
    note_sent(*sent);
    context.sent_seconds->add_samples(chunk.size());
  }
  return {};
}

ReadOutcome read_and_forward(LiveStream& live, const MessageDecoder& decode) {
  ReadOutcome out;
  auto got = cloud_stream::read_text(live.stream);
  if (!got) {
    out.failure = std::move(got.error());
    return out;
  }
  // No message arrived, which is not a failure; the outcome stays empty.
  if (!*got) return out;
  out.message = true;
  live.tally.add_received((*got)->size());
  for (TranscriptEvent& event : decode(live.context.source, **got)) {
    // The kind is read before the event is moved away, as it is needed again after forwarding.
    const TranscriptEventKind kind = event.kind();
    if (kind == TranscriptEventKind::EndOfUtterance) out.end_of_utterance = true;
    if (!live.context.stamper.forward(std::move(event))) {
      out.receiver_gone = true;
      return out;
    }
    if (kind == TranscriptEventKind::Error) {
      out.service_error = true;
      return out;
    }
  }
  return out;
}

void run_worker(WorkerContext& context, const Connector& connect, const Pass& pass) {
  cloud_stream::EgressTally tally(context.stream_options);
  for (;;) {
    ConnectOutcome outcome = connect(context);
    if (auto* error = std::get_if<TranscriptionError>(&outcome)) {
      context.report_failure("connect", *error);
      return;
    }
    if (std::holds_alternative<ConnectStopped>(outcome)) return;
    // The idle time starts at the connect, not at the first send.
    LiveStream live{context, std::move(std::get<cloud_stream::CloudStream>(outcome)), tally, context.clock().now()};
    PassEnd end = PassEnd::Continue;
    while (end == PassEnd::Continue) end = pass(live);
    if (end == PassEnd::End) return;
  }
}

}  // namespace bv::transcription::cloud_worker

/*
 * Streams audio to Deepgram and turns its Results messages into transcript events. Each pass sends
 * the queued audio, handles one command, keeps an idle socket alive and reads once. New key terms
 * end the stream and ask the shared loop for another connection, while Finish leads to a timed
 * drain.
 */
#include "transcription/deepgram/deepgram.hpp"

#include <thread>
#include <utility>

#include "transcription/cloud_worker/loop.hpp"
#include "transcription/cloud_worker/wire.hpp"
#include "transcription/deepgram/connection.hpp"

namespace bv::transcription::deepgram {

using cloud_worker::LiveStream;
using cloud_worker::WorkerContext;

DeepgramProvider::DeepgramProvider(CredentialSource credentials, std::string host,
                                   cloud_stream::CloudStreamOptions stream_options)
    : credentials_(std::move(credentials)), host_(std::move(host)), stream_options_(std::move(stream_options)) {}

TranscriptionResult<SessionPtr> DeepgramProvider::start_session(SessionConfig config) {
  cloud_worker::WorkerSessionSetup setup;
  // The host is copied into the body, which runs on worker threads and so does not depend on the
  // provider staying alive.
  setup.body = [host = host_](WorkerContext& context) { deepgram_worker_loop(context, host); };
  setup.stream_options = stream_options_;
  return cloud_worker::WorkerSession::start(std::move(config), credentials_, std::move(setup));
}

// Messages that are not readable Results give no events at all. With is_final and speech_final
// both true and the transcript "hi", the outcome is a Final "hi" followed by an end of utterance.
std::vector<TranscriptEvent> results_to_events(AudioSource source, std::string_view text) {
  using namespace cloud_worker;
  std::vector<TranscriptEvent> events;
  const std::optional<nlohmann::json> message = parse_strict_json(text);
  if (!message || !message->is_object()) return events;
  auto type = required_string(*message, "type");
  if (!type || *type != "Results") return events;
  // An absent or null flag counts as false further down; a flag of the wrong type rejects the
  // message.
  auto is_final = optional_bool(*message, "is_final");
  auto speech_final = optional_bool(*message, "speech_final");
  auto channel = required_object(*message, "channel");
  if (!is_final || !speech_final || !channel) return events;
  auto alternatives = required_array(**channel, "alternatives");
  if (!alternatives) return events;
  // Every alternative must be readable, though only the first is used.
  std::optional<std::string> first;
  for (const nlohmann::json& alternative : **alternatives) {
    if (!alternative.is_object()) return events;
    auto transcript = required_string(alternative, "transcript");
    if (!transcript) return events;
    if (!first) first = std::move(*transcript);
  }
  // Empty transcripts are left out, so a silent stretch does not produce blank text.
  if (first && !first->empty()) {
    events.push_back(is_final->value_or(false) ? TranscriptEvent::final_text(source, 0, std::move(*first))
                                               : TranscriptEvent::partial(source, 0, std::move(*first)));
  }
  // Independent of the text above: an utterance can end on a message whose transcript is empty.
  if (speech_final->value_or(false)) events.push_back(TranscriptEvent::end_of_utterance(source));
  return events;
}

namespace {

TranscriptionResult<std::size_t> send_audio_frame(cloud_stream::CloudStream& stream, std::span<const float> samples) {
  const std::vector<std::uint8_t> bytes = cloud_worker::pcm16_bytes(samples);
  if (auto sent = cloud_stream::send_binary(stream, bytes); !sent) return std::unexpected(std::move(sent.error()));
  // Two bytes for each sample, which is the figure the egress tally receives.
  return bytes.size();
}

// Finalize, a fixed time of reading whatever still comes, CloseStream.
// Queued audio is not sent; a server that closes meanwhile is waited out.
void finish_stream(LiveStream& live) {
  (void)cloud_stream::send_text(live.stream, kFinalizeMessage);
  const Clock& clock = live.context.clock();
  const Instant deadline = clock.now() + kFinishWait;
  // The full time is used even if the receiver is gone or results stop coming, as nothing in the
  // loop ends it early.
  while (clock.now() < deadline) {
    const cloud_worker::ReadOutcome read = cloud_worker::read_and_forward(live, results_to_events);
    // A failed read fails again at once: wait a tick instead of spinning.
    if (read.failure) std::this_thread::sleep_for(cloud_stream::kReadTick);
  }
  (void)cloud_stream::send_text(live.stream, kCloseStreamMessage);
}

using cloud_worker::PassEnd;

// Audio goes first, so what was queued before a Finish or a change of terms is sent on the current
// stream before the command is handled.
PassEnd run_pass(LiveStream& live) {
  WorkerContext& context = live.context;
  if (auto sent = live.send_queued(send_audio_frame, false); !sent) {
    context.report_failure("audio send", sent.error());
    return PassEnd::End;
  }
  cloud_worker::PolledCommand command = context.poll_command();
  if (auto* terms = std::get_if<cloud_worker::SetKeyTerms>(&command)) {
    // Saved in the context before asking for the reconnect, because the next address is built from
    // there. Audio pushed meanwhile waits in the queue, within its limit, for the new stream.
    context.key_terms = std::move(terms->terms);
    (void)cloud_stream::send_text(live.stream, kCloseStreamMessage);
    return PassEnd::Reconnect;
  }
  if (std::holds_alternative<cloud_worker::Finish>(command)) {
    finish_stream(live);
    return PassEnd::End;
  }
  // A closed channel means the session was dropped or this worker replaced, so it ends at once
  // without the drain that Finish gets.
  if (std::holds_alternative<cloud_worker::CommandsClosed>(command)) return PassEnd::End;
  if (live.idle_seconds() >= kKeepAliveIdle.count()) {
    if (auto sent = cloud_stream::send_text(live.stream, kKeepAliveMessage); !sent) {
      context.report_failure("keepalive send", sent.error());
      return PassEnd::End;
    }
    // Resets the idle time; otherwise each following pass would send another keepalive.
    live.note_sent(kKeepAliveMessage.size());
  }
  const cloud_worker::ReadOutcome read = cloud_worker::read_and_forward(live, results_to_events);
  if (read.failure) {
    context.report_failure("read", *read.failure);
    return PassEnd::End;
  }
  // Without a receiver further transcripts have nowhere to go, so the worker stops without a
  // report.
  if (read.receiver_gone) return PassEnd::End;
  live.tally.flush_if_due();
  return PassEnd::Continue;
}

}  // namespace

// The connector borrows the host, which must therefore outlive this call.
void deepgram_worker_loop(WorkerContext& context, const std::string& host) {
  cloud_worker::run_worker(
      context, [&host](WorkerContext& worker) { return deepgram_connect(worker, host); }, run_pass);
}

}  // namespace bv::transcription::deepgram

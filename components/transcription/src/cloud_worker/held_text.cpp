/*
 * Runs a speech stream for services whose text a tier holds back until it is flushed. The tier
 * supplies the audio sender, the decoder, the keepalive and the closing messages, while the passes
 * here decide when each is used. A pass sends audio, keeps the socket alive, looks for a command,
 * then reads. The ends that still have a receiver flush the held text first, so words already
 * heard are not lost with the stream.
 */
#include "transcription/cloud_worker/held_text.hpp"

#include <utility>
#include <variant>

#include "transcription/cloud_stream/hosts.hpp"

namespace bv::transcription::cloud_worker {

// The other vendors keep their default hosts. For a vendor matched by neither test the host
// argument has no effect, and a missing authorization is passed on as an empty string.
TranscriptionResult<cloud_stream::CloudStream> connect_single_host(cloud_stream::CloudVendor vendor,
                                                                   const std::string& host,
                                                                   const CloudCredential& credential,
                                                                   const cloud_stream::CloudStreamOptions& options) {
  cloud_stream::CloudSpeechHosts hosts = cloud_stream::cloud_speech_hosts();
  if (vendor == cloud_stream::CloudVendor::OpenAI) hosts.openai = host;
  if (vendor == cloud_stream::CloudVendor::Sarvam) hosts.sarvam = host;
  return cloud_stream::connect_stream(cloud_stream::stream_profile(vendor, hosts), credential.socket_url,
                                      credential.authorization.value_or(""), options);
}

TranscriptionResult<void> send_queued_texts(LiveStream& live, const TextComposer& compose) {
  // The callback returns the length of the composed message, so the tally counts the text put on
  // the wire rather than the samples. The false makes the first failed send end the call; chunks
  // already taken from the queue behind it are not put back.
  return live.send_queued(
      [&compose](cloud_stream::CloudStream& stream, std::span<const float> chunk) -> TranscriptionResult<std::size_t> {
        const std::string message = compose(chunk);
        if (auto sent = cloud_stream::send_text(stream, message); !sent) return std::unexpected(std::move(sent.error()));
        return message.size();
      },
      false);
}

TranscriptionResult<SessionPtr> start_keyless_session(SessionConfig config, CredentialSource credentials,
                                                      cloud_stream::CloudStreamOptions options, WorkerBody body) {
  WorkerSessionSetup setup;
  setup.body = std::move(body);
  // With this off, set_key_terms on the session succeeds without sending a command.
  setup.uses_key_terms = false;
  setup.stream_options = std::move(options);
  return WorkerSession::start(std::move(config), std::move(credentials), std::move(setup));
}

namespace {

// Sends the held text's Finals; a receiver that is gone is ignored.
void forward_flushed(LiveStream& live, const HeldTextTier& tier) {
  for (TranscriptEvent& event : tier.flush()) (void)live.context.stamper.forward(std::move(event));
}

// The worker's own failure: what was held first, then the report.
PassEnd fail(LiveStream& live, const HeldTextTier& tier, std::string_view what, const TranscriptionError& error) {
  forward_flushed(live, tier);
  live.context.report_failure(what, error);
  return PassEnd::End;
}

void finish(LiveStream& live, const HeldTextTier& tier) {
  // Audio queued before this pass has already been offered to the service, because the pass sends
  // audio before it polls for commands.
  for (const std::string& message : tier.finish_start) (void)cloud_stream::send_text(live.stream, message);
  const Clock& clock = live.context.clock();
  const Instant deadline = clock.now() + tier.finish_wait;
  // A gone receiver or a service error does not stop the wait: only a
  // failed read, the deadline, or nothing left held.
  while (clock.now() < deadline && tier.holding()) {
    if (read_and_forward(live, tier.decode).failure) break;
  }
  forward_flushed(live, tier);
  // The closing messages go out after the wait, while the socket is still open. Their send results
  // are dropped because the stream is closed next in either case.
  for (const std::string& message : tier.finish_end) (void)cloud_stream::send_text(live.stream, message);
  cloud_stream::close_stream(live.stream);
}

PassEnd held_text_pass(LiveStream& live, const HeldTextTier& tier) {
  WorkerContext& context = live.context;
  if (auto sent = tier.send_audio(live); !sent) return fail(live, tier, "audio send", sent.error());
  if (live.idle_seconds() >= tier.keepalive_idle.count()) {
    if (auto sent = cloud_stream::send_text(live.stream, tier.keepalive); !sent) {
      return fail(live, tier, "keepalive send", sent.error());
    }
    live.note_sent(tier.keepalive.size());
  }
  const PolledCommand command = context.poll_command();
  // A closed command channel gets the same orderly finish as an explicit Finish.
  if (std::holds_alternative<Finish>(command) || std::holds_alternative<CommandsClosed>(command)) {
    finish(live, tier);
    return PassEnd::End;
  }
  const ReadOutcome read = read_and_forward(live, tier.decode);
  if (read.failure) return fail(live, tier, "read", *read.failure);
  // Nothing is flushed here, since there is no one left to take the events.
  if (read.receiver_gone) return PassEnd::End;
  // The service's own error event was already forwarded by the read, so a second report through
  // fail would show it twice.
  if (read.service_error) {
    forward_flushed(live, tier);
    return PassEnd::End;
  }
  live.tally.flush_if_due();
  return PassEnd::Continue;
}

}  // namespace

void run_held_text_worker(WorkerContext& context, const Connector& connect, const HeldTextTier& tier) {
  run_worker(context, connect, [&tier](LiveStream& live) { return held_text_pass(live, tier); });
}

}  // namespace bv::transcription::cloud_worker

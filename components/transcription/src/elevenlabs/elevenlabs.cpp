/*
 * Builds and reads the JSON messages of an ElevenLabs live transcription stream and drives one
 * such stream from a cloud worker. Samples become 16-bit PCM, then base64 inside a text message;
 * replies are parsed into a typed message and from there into transcript events. Each pass sends
 * queued audio or a keepalive, takes one command, then reads, and its result tells the worker loop
 * to continue, reconnect or end. A finish sends a commit and waits a bounded time for the answer
 * before closing.
 */
#include "transcription/elevenlabs/elevenlabs.hpp"

#include <array>
#include <utility>

#include "base/base64.hpp"
#include "core-algo/text/unicode.hpp"
#include "transcription/cloud_worker/loop.hpp"
#include "transcription/cloud_worker/wire.hpp"

namespace bv::transcription::elevenlabs {

using cloud_worker::LiveStream;
using cloud_worker::WorkerContext;

ElevenLabsProvider::ElevenLabsProvider(CredentialSource credentials, ElevenLabsHosts hosts,
                                       cloud_stream::CloudStreamOptions stream_options)
    : credentials_(std::move(credentials)), hosts_(std::move(hosts)), stream_options_(std::move(stream_options)) {}

// Nothing is connected here: the worker session receives a body to run later. The body owns a copy
// of the hosts, so it does not reach back into this provider.
TranscriptionResult<SessionPtr> ElevenLabsProvider::start_session(SessionConfig config) {
  cloud_worker::WorkerSessionSetup setup;
  setup.body = [hosts = hosts_](WorkerContext& context) { elevenlabs_worker_loop(context, hosts); };
  setup.stream_options = stream_options_;
  return cloud_worker::WorkerSession::start(std::move(config), credentials_, std::move(setup));
}

std::string audio_chunk_message(std::span<const std::uint8_t> audio, std::uint32_t sample_rate, bool commit) {
  const std::string base64 = bv::base64_encode(audio);
  std::string out;
  // The fixed text takes at most 85 bytes (18 before the audio, 17 for the commit flag when false,
  // 49 for type and rate, 1 closing brace) and a 32-bit rate at most 10 digits. That makes 95, so
  // 96 avoids a second allocation.
  out.reserve(base64.size() + 96);
  out += R"({"audio_base_64":")";
  // Goes in without JSON escaping, which works because base64 text holds no quotes, backslashes or
  // control characters.
  out += base64;
  out += commit ? R"(","commit":true,)" : R"(","commit":false,)";
  out += R"("message_type":"input_audio_chunk","sample_rate":)";
  out += std::to_string(sample_rate);
  out += '}';
  return out;
}

namespace {

// A message type absent from this list is parsed as OtherMessage and yields no event, so a new
// error kind must be added here to be reported. Keep the array size equal to the entries: spare
// slots would be empty names, and an empty type would then count as an error.
constexpr std::array<std::string_view, 12> kErrorKinds{
    "error",         "auth_error",    "quota_exceeded",      "rate_limited",       "resource_exhausted",
    "session_time_limit_exceeded",    "input_error",         "invalid_request",    "chunk_size_exceeded",
    "transcriber_error",              "queue_overflow",      "unaccepted_terms"};

}  // namespace

bool is_error_kind(std::string_view message_type) {
  for (std::string_view kind : kErrorKinds) {
    if (kind == message_type) return true;
  }
  return false;
}

// Text that is not a JSON object, or that lacks a string the chosen type requires, gives an error.
// A well-formed message of an unlisted type is a success holding OtherMessage, so the two cases
// stay distinguishable to callers.
cloud_worker::Read<ServerMessage> parse_server_message(std::string_view text) {
  using cloud_worker::Unreadable;
  const std::optional<nlohmann::json> message = cloud_worker::parse_strict_json(text);
  if (!message || !message->is_object()) return std::unexpected(Unreadable{});
  auto type = cloud_worker::required_string(*message, "message_type");
  if (!type) return std::unexpected(type.error());
  const bool partial = *type == "partial_transcript";
  if (partial || *type == "committed_transcript") {
    auto got = cloud_worker::required_string(*message, "text");
    if (!got) return std::unexpected(got.error());
    if (partial) return PartialTranscript{std::move(*got)};
    return CommittedTranscript{std::move(*got)};
  }
  if (is_error_kind(*type)) {
    auto got = cloud_worker::required_string(*message, "error");
    if (!got) return std::unexpected(got.error());
    return ServiceError{std::move(*type), std::move(*got)};
  }
  return OtherMessage{};
}

// Unreadable text and unlisted message types both give an empty list. Moving the text out of the
// parsed message is fine because that message is local to this call.
std::vector<TranscriptEvent> server_message_to_events(AudioSource source, std::string_view text) {
  std::vector<TranscriptEvent> events;
  auto message = parse_server_message(text);
  if (!message) return events;
  if (auto* p = std::get_if<PartialTranscript>(&*message)) {
    if (!core_algo::is_blank(p->text)) events.push_back(TranscriptEvent::partial(source, 0, std::move(p->text)));
  } else if (auto* c = std::get_if<CommittedTranscript>(&*message)) {
    // The final text comes before the end of the utterance, so a consumer has the words when the
    // turn closes. A blank commit yields neither event.
    if (!core_algo::is_blank(c->text)) {
      events.push_back(TranscriptEvent::final_text(source, 0, std::move(c->text)));
      events.push_back(TranscriptEvent::end_of_utterance(source));
    }
  } else if (auto* e = std::get_if<ServiceError>(&*message)) {
    events.push_back(TranscriptEvent::error(std::string(audio_source_name(source)) + " ElevenLabs: " + e->error));
  }
  return events;
}

namespace {

// Silence: two zero bytes for each 16-bit sample, with commit false so it does not ask for the
// current segment to be closed. Built on first use and then reused, as the content never varies.
const std::string& keepalive_message() {
  static const std::string message =
      audio_chunk_message(std::vector<std::uint8_t>(kKeepAliveSamples * 2, 0), kSampleRateHz, false);
  return message;
}

// Carries no audio at all, only the commit flag, so it closes what was sent before it without
// adding sound.
const std::string& commit_message() {
  static const std::string message = audio_chunk_message({}, kSampleRateHz, true);
  return message;
}

// Returns the length of the whole JSON message, not of the samples. For example, 300 samples are
// 600 PCM bytes and 800 base64 characters, plus the surrounding text.
TranscriptionResult<std::size_t> send_audio_message(cloud_stream::CloudStream& stream, std::span<const float> samples) {
  const std::string message = audio_chunk_message(cloud_worker::pcm16_bytes(samples), kSampleRateHz, false);
  if (auto sent = cloud_stream::send_text(stream, message); !sent) return std::unexpected(std::move(sent.error()));
  return message.size();
}

// The rest of the queue, the commit, then reading until the committed
// transcript or the wait's end, and the close message.
void finish_stream(LiveStream& live) {
  (void)live.send_queued(send_audio_message, true);
  (void)cloud_stream::send_text(live.stream, commit_message());
  const Clock& clock = live.context.clock();
  // Bounds the wait when no committed transcript comes. A read failure also ends it without a
  // report, and the close message is still sent afterwards.
  const Instant deadline = clock.now() + kFinishWait;
  while (clock.now() < deadline) {
    const cloud_worker::ReadOutcome read = cloud_worker::read_and_forward(live, server_message_to_events);
    if (read.failure || read.end_of_utterance) break;
  }
  cloud_stream::close_stream(live.stream);
}

using cloud_worker::PassEnd;

// Audio goes out before the command is looked at, and reading comes last, so a command that ends
// or replaces the stream skips this pass's read.
PassEnd run_pass(LiveStream& live) {
  WorkerContext& context = live.context;
  bool sent_audio = false;
  if (auto sent = live.send_queued(send_audio_message, false, &sent_audio); !sent) {
    context.report_failure("audio send", sent.error());
    return PassEnd::End;
  }
  // A keepalive is needed only if this pass sent no audio and the stream has been idle for at
  // least kKeepAliveIdle; real audio already serves the purpose.
  if (!sent_audio && live.idle_seconds() >= kKeepAliveIdle.count()) {
    if (auto sent = cloud_stream::send_text(live.stream, keepalive_message()); !sent) {
      context.report_failure("keepalive send", sent.error());
      return PassEnd::End;
    }
    live.note_sent(keepalive_message().size());
  }
  cloud_worker::PolledCommand command = context.poll_command();
  if (auto* terms = std::get_if<cloud_worker::SetKeyTerms>(&command)) {
    // Stored in the context rather than the stream, because this stream is about to be closed and
    // the terms must survive until the reconnect.
    context.key_terms = std::move(terms->terms);
    (void)cloud_stream::send_text(live.stream, commit_message());
    cloud_stream::close_stream(live.stream);
    return PassEnd::Reconnect;
  }
  if (std::holds_alternative<cloud_worker::Finish>(command)) {
    finish_stream(live);
    return PassEnd::End;
  }
  if (std::holds_alternative<cloud_worker::CommandsClosed>(command)) return PassEnd::End;
  const cloud_worker::ReadOutcome read = cloud_worker::read_and_forward(live, server_message_to_events);
  if (read.failure) {
    context.report_failure("read", *read.failure);
    return PassEnd::End;
  }
  // Neither case calls report_failure: without a receiver nobody is listening, and a service error
  // has already been turned into an event by server_message_to_events.
  if (read.receiver_gone || read.service_error) return PassEnd::End;
  live.tally.flush_if_due();
  return PassEnd::Continue;
}

}  // namespace

// The connect callback holds hosts by reference, so hosts must stay alive while run_worker uses
// it. The body made in start_session meets this with its own copy.
void elevenlabs_worker_loop(WorkerContext& context, const ElevenLabsHosts& hosts) {
  cloud_worker::run_worker(
      context, [&hosts](WorkerContext& worker) { return elevenlabs_connect(worker, hosts); }, run_pass);
}

}  // namespace bv::transcription::elevenlabs

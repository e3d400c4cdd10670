/*
 * Streams audio to Sarvam as base64 JSON messages and turns its replies into transcript events.
 * Messages are first parsed into a small variant, then handled against a single pending partial: a
 * new partial replaces it, a final clears it, and a flush sends it as final text. The worker loop
 * owns that string and lends it to the shared held-text worker through callbacks.
 */
#include "transcription/sarvam/sarvam.hpp"

#include <utility>

#include "base/base64.hpp"
#include "core-algo/text/unicode.hpp"
#include "transcription/cloud_worker/held_text.hpp"
#include "transcription/cloud_worker/wire.hpp"

namespace bv::transcription::sarvam {

using cloud_worker::LiveStream;
using cloud_worker::WorkerContext;
using nlohmann::json;

SarvamRelayProvider::SarvamRelayProvider(CredentialSource credentials, std::string host,
                                         cloud_stream::CloudStreamOptions stream_options)
    : credentials_(std::move(credentials)), host_(std::move(host)), stream_options_(std::move(stream_options)) {}

TranscriptionResult<SessionPtr> SarvamRelayProvider::start_session(SessionConfig config) {
  // The callback carries its own copy of the host, so the worker can outlive the provider.
  return cloud_worker::start_keyless_session(std::move(config), credentials_, stream_options_,
                                             [host = host_](WorkerContext& context) { sarvam_worker_loop(context, host); });
}

std::string sarvam_encode_audio(std::span<const float> samples) {
  // Samples are converted one for one to 16-bit PCM, with no change of rate and no state between
  // chunks.
  return bv::base64_encode(cloud_worker::pcm16_bytes(samples));
}

std::string audio_message(std::string_view base64_audio) {
  constexpr std::string_view kHead = R"({"event":"audio_input","audio":")";
  std::string out;
  // Room for the head, the audio and the two closing characters. Base64 text can stand in a JSON
  // string unescaped.
  out.reserve(kHead.size() + base64_audio.size() + 2);
  out += kHead;
  out += base64_audio;
  out += "\"}";
  return out;
}

const std::string& keepalive_message() {
  // Silence sent through the same encoder as real audio, built on the first call and reused.
  static const std::string message = audio_message(sarvam_encode_audio(std::vector<float>(kKeepAliveSamples, 0.0f)));
  return message;
}

TranscriptionResult<void> sarvam_send_queued_audio(LiveStream& live) {
  return cloud_worker::send_queued_texts(
      live, [](std::span<const float> chunk) { return audio_message(sarvam_encode_audio(chunk)); });
}

namespace {

// The member's text when it is a JSON string, else empty. Keys given twice
// carry the strict reader's mark, which is no string either.
std::string string_or_empty(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The first of the two members the object has, read as above.
std::string first_present(const json& object, const char* first, const char* second) {
  // Presence decides, not type: a message with a numeric "type" and a textual "event" yields an
  // empty string, not the event.
  return string_or_empty(object, object.contains(first) ? first : second);
}

std::optional<std::string> shown_code(const json& fields) {
  // A code that is too long or has another character is withheld whole, not shortened:
  // "quota.exceeded_2" passes, while "quota exceeded" fails on the space. The handler then shows
  // "unknown".
  constexpr std::size_t kMaxCodeBytes = 64;
  const auto it = fields.find("code");
  if (it == fields.end() || !it->is_string()) return std::nullopt;
  // Read by reference, so the text is copied only once it has passed the checks.
  const std::string& code = it->get_ref<const std::string&>();
  if (code.size() > kMaxCodeBytes) return std::nullopt;
  for (char c : code) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '_';
    if (!allowed) return std::nullopt;
  }
  return code;
}

}  // namespace

SarvamMessage sarvam_parse_message(std::string_view text) {
  const std::optional<json> message = cloud_worker::parse_strict_json(text);
  // Unreadable text becomes Other, which the handler ignores, so a bad message does not end the
  // session.
  if (!message || !message->is_object()) return {SarvamMessage::Other{}};
  const std::string kind = first_present(*message, "type", "event");
  const auto data = message->find("data");
  // Members are read from the nested "data" object when there is one, else from the message
  // itself. The reference points into the parsed message, so it must not outlive it.
  const json& fields = data != message->end() && data->is_object() ? *data : *message;
  if (kind == "transcript.partial" || kind == "transcript.final") {
    // Trimmed here, so text of only white space arrives at the handler as empty.
    std::string said(core_algo::trim_white_space(first_present(fields, "text", "transcript")));
    if (kind == "transcript.partial") return {SarvamMessage::Partial{std::move(said)}};
    return {SarvamMessage::Final{std::move(said)}};
  }
  if (kind == "vad.speech_start") return {SarvamMessage::SpeechStart{}};
  if (kind == "vad.speech_end") return {SarvamMessage::SpeechEnd{}};
  if (kind == "error") {
    const auto fatal = fields.find("is_fatal");
    // An error counts as fatal unless "is_fatal" is exactly the boolean false; a missing member or
    // the string "false" still means fatal.
    return {SarvamMessage::Error{shown_code(fields), fatal == fields.end() || !fatal->is_boolean() || fatal->get<bool>()}};
  }
  return {SarvamMessage::Other{}};
}

std::vector<TranscriptEvent> sarvam_handle_message(std::string& pending_partial, AudioSource source,
                                                   std::string_view text) {
  std::vector<TranscriptEvent> events;
  SarvamMessage message = sarvam_parse_message(text);
  if (auto* partial = std::get_if<SarvamMessage::Partial>(&message.value)) {
    // Copied before the text is moved into the event below. Each partial replaces the one before,
    // so an empty one clears the held text without sending an event.
    pending_partial = partial->text;
    if (!partial->text.empty()) events.push_back(TranscriptEvent::partial(source, 0, std::move(partial->text)));
  } else if (auto* final = std::get_if<SarvamMessage::Final>(&message.value)) {
    // Cleared even when the final is empty, so a later flush cannot repeat text the service has
    // already settled.
    pending_partial.clear();
    if (!final->text.empty()) {
      events.push_back(TranscriptEvent::final_text(source, 0, std::move(final->text)));
      events.push_back(TranscriptEvent::end_of_utterance(source));
    }
  } else if (auto* error = std::get_if<SarvamMessage::Error>(&message.value)) {
    // A non-fatal error is dropped without an event, and the held partial stays. Speech start and
    // end marks likewise produce nothing.
    if (error->is_fatal) events.push_back(TranscriptEvent::error("provider error: " + error->code.value_or("unknown")));
  }
  return events;
}

std::vector<TranscriptEvent> flush_pending_partial(std::string& pending_partial, AudioSource source) {
  std::vector<TranscriptEvent> events;
  // Taken out before the blank check, so the held text is empty afterwards either way and a second
  // flush sends nothing.
  std::string taken = std::exchange(pending_partial, std::string());
  if (!core_algo::is_blank(taken)) events.push_back(TranscriptEvent::final_text(source, 0, std::move(taken)));
  return events;
}

TranscriptionResult<cloud_stream::CloudStream> sarvam_connect(const CloudCredential& credential,
                                                              const std::string& host,
                                                              const cloud_stream::CloudStreamOptions& options) {
  return cloud_worker::connect_single_host(cloud_stream::CloudVendor::Sarvam, host, credential, options);
}

cloud_worker::ConnectOutcome sarvam_connect_with_retry(WorkerContext& context, const std::string& host) {
  // The options come from the worker context passed to each attempt, not from a copy made here.
  return cloud_worker::connect_with_retry(context, [&host](const CloudCredential& credential, const WorkerContext& worker) {
    return sarvam_connect(credential, host, worker.stream_options);
  });
}

void sarvam_worker_loop(WorkerContext& context, const std::string& host) {
  // The callbacks below refer to this local, so they must not be called after this function
  // returns.
  std::string pending_partial;
  cloud_worker::HeldTextTier tier;
  tier.send_audio = sarvam_send_queued_audio;
  tier.keepalive = keepalive_message();
  tier.keepalive_idle = kKeepAliveIdle;
  // Finishing has both an opening and a closing message here: the flush message goes into the
  // start list and the end message into the end list.
  tier.finish_start = {std::string(kFlushMessage)};
  tier.finish_end = {std::string(kEndMessage)};
  tier.finish_wait = kFinishWait;
  tier.decode = [&pending_partial](AudioSource source, std::string_view text) {
    return sarvam_handle_message(pending_partial, source, text);
  };
  // Uses the same blank test as the flush, so text is reported as held exactly when a flush would
  // send an event.
  tier.holding = [&pending_partial] { return !core_algo::is_blank(pending_partial); };
  tier.flush = [&pending_partial, &context] { return flush_pending_partial(pending_partial, context.source); };
  cloud_worker::run_held_text_worker(
      context, [&host](WorkerContext& worker) { return sarvam_connect_with_retry(worker, host); }, tier);
}

}  // namespace bv::transcription::sarvam

/*
 * Runs a live transcription session over a socket: builds the JSON messages that go out, parses
 * those that come back, and turns them into transcript events. gemini_worker_loop hands
 * GeminiWorker's connect and pass to run_worker. The first pass on a connection sends the setup
 * message; every pass that gets that far then forwards queued audio, handles one command and reads
 * from the server. TurnState outlives a connection: it carries the resumption handle into the next
 * setup and the latest interim text until that text is replaced or sent as a Final.
 */
#include "transcription/gemini/gemini.hpp"

#include <cstdlib>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "transcription/cloud_stream/checks.hpp"
#include "transcription/cloud_stream/profile.hpp"
#include "transcription/cloud_worker/wire.hpp"

namespace bv::transcription::gemini {

using cloud_worker::LiveStream;
using cloud_worker::Read;
using cloud_worker::Unreadable;
using cloud_worker::WorkerContext;
using nlohmann::json;

namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The view points into the environment's own storage, so it must be used before anything changes
// that variable. A variable that is set but empty gives an empty view, not nullopt.
std::optional<std::string_view> setting(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// An optional "+", then one or more digits that fit in 32 bits, nothing else.
std::optional<std::uint32_t> unsigned_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so value is below 2^32 before the next multiplication and the
    // 64-bit sum cannot wrap, however long the text is. "4294967295" passes and "4294967296" is
    // refused.
    if (value > 0xFFFF'FFFFULL) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

// An unset variable, or another value than "server", leaves speech detection to
// ManualActivityDetector. The comparison is case-sensitive, but white space around the value is
// ignored.
bool server_activity_requested() {
  const auto value = setting(kActivitySetting);
  return value && trim(*value) == "server";
}

// Accepts "low" or "high", optionally followed by a colon and a silence in milliseconds.
// "high:500" gives high sensitivity with 500 ms, and "low" leaves silence_ms unset. White space is
// trimmed only at the two ends, so "low :500" fails because the word is then "low" plus a space.
std::optional<EndOfSpeech> parse_end_of_speech(std::string_view value) {
  value = trim(value);
  const std::size_t colon = value.find(':');
  // Without a colon, find returns npos and substr takes the whole value as the word.
  const std::string_view word = value.substr(0, colon);
  EndOfSpeech out;
  if (word == "low") {
    out.sensitivity = "END_SENSITIVITY_LOW";
  } else if (word == "high") {
    out.sensitivity = "END_SENSITIVITY_HIGH";
  } else {
    return std::nullopt;
  }
  if (colon == std::string_view::npos) return out;
  const auto ms = unsigned_decimal(value.substr(colon + 1));
  // Both bounds are allowed values. A bad number rejects the whole setting, including a valid word
  // before it: "low:", "low:99" and "low:2001" all give nullopt.
  if (!ms || *ms < 100 || *ms > 2000) return std::nullopt;
  out.silence_ms = *ms;
  return out;
}

std::optional<EndOfSpeech> end_of_speech_setting() {
  const auto value = setting(kEndOfSpeechSetting);
  if (!value) return std::nullopt;
  return parse_end_of_speech(*value);
}

std::expected<std::string, std::string> build_gemini_setup(const std::vector<std::string>& key_terms,
                                                           const std::vector<std::string>& languages,
                                                           std::optional<std::string>& handle) {
  using ordered = nlohmann::ordered_json;
  ordered detection = ordered::object();
  // The server's detection is turned off exactly when the setting does not ask for it; the client
  // must then send its own start and end marks.
  detection["disabled"] = !server_activity_requested();
  if (const auto end = end_of_speech_setting()) {
    detection["endOfSpeechSensitivity"] = end->sensitivity;
    if (end->silence_ms) detection["silenceDurationMs"] = *end->silence_ms;
  }
  ordered transcription = ordered::object();
  transcription["languageCodes"] = ordered::array();
  for (const std::string& code : languages) transcription["languageCodes"].push_back(code);
  transcription["customVocabulary"] = ordered::array();
  for (const std::string& term : key_terms) transcription["customVocabulary"].push_back(term);
  transcription["mode"] = kTranscriptionMode;
  ordered resumption = ordered::object();
  // Without a handle the object is still sent, only empty.
  if (handle) resumption["handle"] = *handle;
  // Taken whether or not the message can be written: a handle resumes once.
  handle.reset();

  ordered setup = ordered::object();
  setup["model"] = kModel;
  setup["generationConfig"] = ordered{{"responseModalities", ordered::array({"TEXT"})}};
  setup["inputAudioTranscription"] = std::move(transcription);
  setup["realtimeInputConfig"] = ordered{{"automaticActivityDetection", std::move(detection)}};
  setup["sessionResumption"] = std::move(resumption);
  ordered message = ordered::object();
  message["setup"] = std::move(setup);
  // dump throws when a string is not valid UTF-8, which a key term or language code could cause.
  // The error text goes back to the caller instead of the exception.
  try {
    return message.dump();
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// The JSON is put together by hand around the base64 text, which has no characters that need
// escaping.
std::string audio_message(std::span<const float> samples) {
  const std::vector<std::uint8_t> pcm = cloud_worker::pcm16_bytes(samples);
  constexpr std::string_view kHead = R"({"realtimeInput":{"audio":{"data":")";
  constexpr std::string_view kTail = R"(","mimeType":"audio/pcm;rate=16000"}}})";
  std::string out;
  // Base64 writes four characters for every three bytes begun, padding included: 320 bytes of PCM
  // make 107 groups, so 428 characters.
  out.reserve(kHead.size() + (pcm.size() + 2) / 3 * 4 + kTail.size());
  out += kHead;
  out += base64_encode(pcm);
  out += kTail;
  return out;
}

const std::string& keepalive_message() {
  // Built on the first call and then shared; the initialisation of a function's static is
  // thread-safe, so sessions on several threads can use it.
  static const std::string message = audio_message(std::vector<float>(kKeepAliveSamples, 0.0F));
  return message;
}

TranscriptionResult<cloud_stream::CloudStream> open_live_socket(std::string_view host, std::string_view url,
                                                                const cloud_stream::CloudStreamOptions& options) {
  cloud_stream::CloudSpeechHosts hosts = cloud_stream::cloud_speech_hosts();
  // Only this entry of the host table is replaced, and it must happen before stream_profile is
  // given the table.
  hosts.gemini = std::string(host);
  return cloud_stream::connect_stream(cloud_stream::stream_profile(cloud_stream::CloudVendor::Gemini, hosts), url, "",
                                      options);
}

TranscriptionResult<std::size_t> send_audio_message(cloud_stream::CloudStream& stream, std::span<const float> samples) {
  const std::string message = audio_message(samples);
  if (auto sent = cloud_stream::send_text(stream, message); !sent) return std::unexpected(std::move(sent.error()));
  // The result is the size of the JSON message in bytes, not the number of samples;
  // send_activity_events passes it to note_sent.
  return message.size();
}

namespace {

// An object field that may be absent or null; of another type or given
// twice, unreadable.
Read<const json*> optional_object(const json& object, std::string_view key) {
  const auto found = object.find(key);
  // A null pointer inside a successful Read means the field is not there; callers must check for
  // the error first and then for null.
  if (found == object.end() || found->is_null()) return nullptr;
  return cloud_worker::required_object(object, key);
}

// "text": absent is the empty text; null or another type is unreadable.
Read<std::string> transcription_text(const json* record) {
  if (record == nullptr || !record->contains("text")) return std::string();
  return cloud_worker::required_string(*record, "text");
}

// One server message after checking, with its strings copied out of the JSON. has_content tells a
// serverContent with no text from a message without serverContent, which must not produce events.
struct ParsedMessage {
  std::optional<std::string> new_handle;  // only from a resumable update
  bool go_away = false;
  bool has_content = false;
  std::string interim;
  std::string final_text;
  bool turn_complete = false;
};

// Accepts or refuses the message as a whole: a wrong type in one checked field makes it
// Unreadable, even if the others are good. Nothing is applied to TurnState here, so a refused
// message leaves no half-made change.
Read<ParsedMessage> parse_server_message(std::string_view text) {
  using namespace cloud_worker;
  const std::optional<json> message = parse_strict_json(text);
  if (!message || !message->is_object()) return std::unexpected(Unreadable{});
  ParsedMessage out;
  auto update = optional_object(*message, "sessionResumptionUpdate");
  auto go_away = optional_object(*message, "goAway");
  auto content = optional_object(*message, "serverContent");
  if (!update || !go_away || !content) return std::unexpected(Unreadable{});
  if (*update != nullptr) {
    auto handle = optional_string(**update, "newHandle");
    // An explicit null is refused here, before optional_bool looks at the field; leaving the field
    // out is allowed and counts as false below.
    if ((*update)->contains("resumable") && (*update)->at("resumable").is_null()) return std::unexpected(Unreadable{});
    auto resumable = optional_bool(**update, "resumable");
    if (!handle || !resumable) return std::unexpected(Unreadable{});
    // A handle that is not marked resumable is dropped, so the one already held in TurnState stays
    // in use.
    if (resumable->value_or(false) && *handle) out.new_handle = std::move(**handle);
  }
  if (*go_away != nullptr) {
    // The value of timeLeft is not used, but a wrong type still makes the message unreadable.
    if (!optional_string(**go_away, "timeLeft")) return std::unexpected(Unreadable{});
    out.go_away = true;
  }
  if (*content != nullptr) {
    auto interim_record = optional_object(**content, "interimInputTranscription");
    auto final_record = optional_object(**content, "inputTranscription");
    auto turn = optional_bool(**content, "turnComplete");
    if (!interim_record || !final_record || !turn) return std::unexpected(Unreadable{});
    auto interim = transcription_text(*interim_record);
    auto final_text = transcription_text(*final_record);
    if (!interim || !final_text) return std::unexpected(Unreadable{});
    out.has_content = true;
    out.interim = std::move(*interim);
    out.final_text = std::move(*final_text);
    out.turn_complete = turn->value_or(false);
  }
  return out;
}

}  // namespace

// Updates the held text and the handle, and returns the events to forward. Interims "hel" and
// "hello" give two partials, with "hello" held; a following turnComplete without text gives Final
// "hello" and then an end of utterance. An unreadable message gives no events and changes nothing.
ServerMessageOutcome handle_server_message(TurnState& state, AudioSource source, std::string_view text) {
  ServerMessageOutcome out;
  Read<ParsedMessage> parsed = parse_server_message(text);
  if (!parsed) return out;
  // Taken before the goAway check, because a handle that arrives with the goAway is the one the
  // next setup needs.
  if (parsed->new_handle) state.handle = std::move(parsed->new_handle);
  auto pending_as_final = [&] {
    if (state.pending) out.events.push_back(TranscriptEvent::final_text(source, 0, std::move(*state.pending)));
    state.pending.reset();
  };
  if (parsed->go_away) {
    // The caller reconnects after this, so the held text is made final now instead of waiting for
    // a turn end on a connection that is going away.
    pending_as_final();
    out.go_away = true;
    return out;
  }
  if (!parsed->has_content) return out;
  if (parsed->turn_complete) pending_as_final();
  if (!parsed->interim.empty()) {
    // Copied, not moved, because the next line still needs the text for the event. Each interim
    // replaces the one before it; they are not joined.
    state.pending = parsed->interim;
    out.events.push_back(TranscriptEvent::partial(source, 0, std::move(parsed->interim)));
  } else if (!parsed->final_text.empty()) {
    // The final text takes the place of the held interim, which would otherwise be sent as a
    // second Final at the next turn end.
    state.pending.reset();
    out.events.push_back(TranscriptEvent::final_text(source, 0, std::move(parsed->final_text)));
  } else if (parsed->turn_complete) {
    out.events.push_back(TranscriptEvent::end_of_utterance(source));
  }
  return out;
}

// Sends the events in list order, so that audio lands on the right side of its start and end
// marks. The first failure stops the loop and the remaining events are not sent.
TranscriptionResult<void> send_activity_events(LiveStream& live, const std::vector<ActivityEvent>& events) {
  for (const ActivityEvent& event : events) {
    if (const auto* audio = std::get_if<ActivityAudio>(&event)) {
      auto sent = send_audio_message(live.stream, audio->samples);
      if (!sent) return std::unexpected(std::move(sent.error()));
      live.note_sent(*sent);
      live.context.sent_seconds->add_samples(audio->samples.size());
      continue;
    }
    const std::string_view message =
        std::holds_alternative<ActivityStart>(event) ? kActivityStartMessage : kActivityEndMessage;
    if (auto sent = cloud_stream::send_text(live.stream, message); !sent) return std::unexpected(std::move(sent.error()));
    // Marks add their bytes to the tally but skip note_sent and sent_seconds, which are kept for
    // messages that carry audio.
    live.tally.add_sent(message.size());
  }
  return {};
}

// A null detector means the server finds the speech, so the queued chunks go out without marks.
// Otherwise the queue is drained through the detector, and the events of one chunk are sent before
// the next is taken.
TranscriptionResult<void> forward_queued_audio(LiveStream& live, ManualActivityDetector* detector) {
  if (detector == nullptr) return live.send_queued(send_audio_message, false);
  while (std::optional<std::vector<float>> chunk = live.context.queue->pop()) {
    if (auto sent = send_activity_events(live, detector->push(*chunk)); !sent) return sent;
  }
  return {};
}

GeminiProvider::GeminiProvider(CredentialSource credentials, std::string host,
                               cloud_stream::CloudStreamOptions stream_options)
    : credentials_(std::move(credentials)), host_(std::move(host)), stream_options_(std::move(stream_options)) {}

TranscriptionResult<SessionPtr> GeminiProvider::start_session(SessionConfig config) {
  cloud_worker::WorkerSessionSetup setup;
  // The host is copied into the closure, so the worker does not depend on the provider staying
  // alive.
  setup.body = [host = host_](WorkerContext& context) { gemini_worker_loop(context, host); };
  setup.stream_options = stream_options_;
  return cloud_worker::WorkerSession::start(std::move(config), credentials_, std::move(setup));
}

namespace {

using cloud_worker::PassEnd;

// The state of one worker across all its connections. host is a reference and must outlive the
// worker; detector is empty when the server does the detection.
struct GeminiWorker {
  WorkerContext& context;
  const std::string& host;
  std::optional<ManualActivityDetector> detector;
  TurnState turn;
  bool needs_setup = true;

  cloud_worker::ConnectOutcome connect() {
    // A new connection has no open activity. Without the reset, the detector could send audio or
    // an end mark for an activity whose start went to the old socket.
    if (detector) detector->reset_activity();
    needs_setup = true;
    cloud_worker::ConnectOutcome outcome = cloud_worker::connect_with_retry(
        context, [this](const CloudCredential& credential, const WorkerContext& worker) {
          return open_live_socket(host, credential.socket_url, worker.stream_options);
        });
    // A finish (or the session's going) between the attempts of a reconnection
    // ends the worker: the text held over from the earlier connection goes out.
    if (std::holds_alternative<cloud_worker::ConnectStopped>(outcome)) (void)send_pending();
    return outcome;
  }

  // The held text as a Final; false when no receiver is left.
  bool send_pending() {
    if (!turn.pending) return true;
    std::string text = std::move(*turn.pending);
    // Moving from the optional leaves it engaged, so it is reset explicitly; otherwise a later
    // call would send an empty Final.
    turn.pending.reset();
    return context.stamper.forward(TranscriptEvent::final_text(context.source, 0, std::move(text)));
  }

  PassEnd fail(std::string_view what, const TranscriptionError& error) {
    // The failure is reported first and the words already recognised follow as a Final. Whether a
    // receiver is left no longer matters, since the worker ends either way.
    context.report_failure(what, error);
    (void)send_pending();
    return PassEnd::End;
  }

  // The detector's held audio, then the stream end; failures do not matter
  // on the way out.
  void end_stream(LiveStream& live) {
    // The held samples and an open activity's end mark must precede the stream end message.
    if (detector) (void)send_activity_events(live, detector->flush());
    (void)cloud_stream::send_text(live.stream, kStreamEndMessage);
  }

  // One round of work on an open connection. Setup has to be the first message, and audio is
  // forwarded before the command is read, so a change of key terms closes the stream only after
  // the audio queued so far.
  PassEnd pass(LiveStream& live) {
    if (needs_setup) {
      needs_setup = false;
      // This empties turn.handle. A later reconnection can resume only if the server has sent a
      // new handle in the meantime.
      auto setup = build_gemini_setup(context.key_terms, context.languages, turn.handle);
      if (!setup) {
        context.report_failure("setup serialize", TranscriptionError::protocol(setup.error()));
        return PassEnd::End;
      }
      if (auto sent = cloud_stream::send_text(live.stream, *setup); !sent) {
        context.report_failure("setup send", sent.error());
        return PassEnd::End;
      }
      live.note_sent(setup->size());
    }
    live.tally.flush_if_due();
    if (auto sent = forward_queued_audio(live, detector ? &*detector : nullptr); !sent) {
      return fail("audio send", sent.error());
    }
    // Silence keeps the connection in use when no audio has been sent for a while. It bypasses the
    // detector, so it does not affect the noise floor, and it is not counted in sent_seconds.
    if (live.idle_seconds() >= kKeepAliveIdle.count()) {
      if (auto sent = cloud_stream::send_text(live.stream, keepalive_message()); !sent) {
        return fail("audio send", sent.error());
      }
      live.note_sent(keepalive_message().size());
    }
    cloud_worker::PolledCommand command = context.poll_command();
    if (auto* terms = std::get_if<cloud_worker::SetKeyTerms>(&command)) {
      // Key terms are sent only in the setup message, so new ones need a new connection.
      context.key_terms = std::move(terms->terms);
      end_stream(live);
      // Dropping the handle makes the next setup start without resumption. turn.pending is kept
      // and goes on to the next connection.
      turn.handle.reset();
      return PassEnd::Reconnect;
    }
    if (std::holds_alternative<cloud_worker::Finish>(command)) {
      // Audio pushed just before the finish, after this pass's audio step,
      // would otherwise be lost; a failure here no longer matters.
      (void)forward_queued_audio(live, detector ? &*detector : nullptr);
      end_stream(live);
      (void)send_pending();
      return PassEnd::End;
    }
    // Unlike a finish, this sends no held audio and no stream end; only the recognised text is
    // passed on.
    if (std::holds_alternative<cloud_worker::CommandsClosed>(command)) {
      (void)send_pending();
      return PassEnd::End;
    }
    bool go_away = false;
    const cloud_worker::ReadOutcome read =
        cloud_worker::read_and_forward(live, [this, &go_away](AudioSource source, std::string_view text) {
          ServerMessageOutcome outcome = handle_server_message(turn, source, text);
          go_away = outcome.go_away;
          return std::move(outcome.events);
        });
    if (read.failure) return fail("read", *read.failure);
    if (read.receiver_gone) {
      (void)send_pending();
      return PassEnd::End;
    }
    // The handle is kept here, so the next setup can resume the session that the server is
    // closing.
    return go_away ? PassEnd::Reconnect : PassEnd::Continue;
  }
};

}  // namespace

void gemini_worker_loop(WorkerContext& context, const std::string& host) {
  GeminiWorker worker{context, host, std::nullopt, {}, true};
  // Same test that makes build_gemini_setup write "disabled": true, so the client marks speech
  // when the server has been told not to.
  if (!server_activity_requested()) worker.detector.emplace();
  cloud_worker::run_worker(
      context, [&worker](WorkerContext&) { return worker.connect(); },
      [&worker](LiveStream& live) { return worker.pass(live); });
}

}  // namespace bv::transcription::gemini

/*
 * Streams queued audio to OpenAI's realtime transcription as base64 JSON messages and turns the
 * JSON replies into transcript events. Outgoing chunks pass through a resampler whose state links
 * one chunk to the next. Incoming deltas build up text per item id in a pending list, which
 * completed and failed messages take items out of. The worker loop owns both the resampler state
 * and the pending list and lends them to the shared held-text worker through callbacks.
 */
#include "transcription/openai/openai.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/base64.hpp"
#include "core-algo/text/unicode.hpp"
#include "transcription/cloud_worker/held_text.hpp"

namespace bv::transcription::openai {

using cloud_worker::LiveStream;
using cloud_worker::WorkerContext;

OpenAiRealtimeProvider::OpenAiRealtimeProvider(CredentialSource credentials, std::string host,
                                               cloud_stream::CloudStreamOptions stream_options)
    : credentials_(std::move(credentials)), host_(std::move(host)), stream_options_(std::move(stream_options)) {}

TranscriptionResult<SessionPtr> OpenAiRealtimeProvider::start_session(SessionConfig config) {
  // The host is copied into the callback, so the worker does not depend on this provider staying
  // alive.
  return cloud_worker::start_keyless_session(std::move(config), credentials_, stream_options_,
                                             [host = host_](WorkerContext& context) { openai_worker_loop(context, host); });
}

std::string openai_resample_24k(ResampleState& state, std::span<const float> samples) {
  // An empty chunk leaves the state untouched, and n below is therefore at least 1, so n - 1
  // cannot wrap.
  if (samples.empty()) return {};
  // The work buffer is the carried sample, then the chunk, read in place.
  const std::size_t offset = state.has_last ? 1 : 0;
  const std::size_t n = samples.size() + offset;
  const auto at = [&](std::size_t i) { return i < offset ? state.last : samples[i - offset]; };
  // The 64-bit float nearest 2/3, added up rather than recomputed, so every
  // chunk continues the previous one's timeline exactly.
  constexpr double kStep = 0.6666666666666666;
  // Positions count input samples from the start of the work buffer, so the last sample sits at n
  // - 1.
  const double end = static_cast<double>(n - 1);
  std::vector<std::uint8_t> pcm;
  // Three output samples for two input samples, plus slack, at two bytes each: n = 100 reserves
  // 152 samples, or 304 bytes.
  pcm.reserve((n * 3 / 2 + 2) * 2);
  double p = state.position;
  // Four fresh samples from position 0 have end = 3 and give outputs near 0, 0.67, 1.33, 2 and
  // 2.67. The loop stops near 3.33, and about 0.33 is carried over.
  while (p <= end) {
    const auto i = static_cast<std::size_t>(p);
    const float a = at(i);
    // There is no right neighbour only when p is exactly at the last sample; the fraction is then
    // 0, so using a again changes nothing.
    const float b = i + 1 < n ? at(i + 1) : a;
    const auto f = static_cast<float>(p - static_cast<double>(i));
    const auto v = static_cast<std::uint16_t>(cloud_worker::pcm16_sample((b - a) * f + a));
    // The low byte goes first, making the samples little-endian.
    pcm.push_back(static_cast<std::uint8_t>(v & 0xFF));
    pcm.push_back(static_cast<std::uint8_t>(v >> 8));
    p += kStep;
  }
  // The last sample becomes index 0 of the next work buffer, so the position is rebased onto it.
  // Position, last and has_last must change together or the next chunk starts at the wrong place.
  state.position = p - end;
  state.last = at(n - 1);
  state.has_last = true;
  return bv::base64_encode(pcm);
}

std::string append_message(std::string_view base64_audio) {
  constexpr std::string_view kHead = R"({"type":"input_audio_buffer.append","audio":")";
  std::string out;
  // The 2 is for the closing quote and brace. The audio is inserted without JSON escaping, which
  // base64 text does not need.
  out.reserve(kHead.size() + base64_audio.size() + 2);
  out += kHead;
  out += base64_audio;
  out += "\"}";
  return out;
}

const std::string& keepalive_message() {
  // Built on the first call and shared afterwards. The zero bytes are silent PCM and bypass the
  // resampler, so a keepalive does not disturb the audio timeline.
  static const std::string message = append_message(bv::base64_encode(std::vector<std::uint8_t>(kKeepAliveBytes, 0)));
  return message;
}

TranscriptionResult<void> openai_send_queued_audio(LiveStream& live, ResampleState& state) {
  return cloud_worker::send_queued_texts(
      live, [&state](std::span<const float> chunk) { return append_message(openai_resample_24k(state, chunk)); });
}

cloud_worker::Read<ServerMessage> parse_server_message(std::string_view text) {
  using cloud_worker::required_string;
  using cloud_worker::Unreadable;
  // Text that is not a JSON object, or that lacks a member its type requires, is reported as
  // unreadable; a well-formed message of an unhandled type becomes OtherMessage instead.
  const std::optional<nlohmann::json> message = cloud_worker::parse_strict_json(text);
  if (!message || !message->is_object()) return std::unexpected(Unreadable{});
  auto type = required_string(*message, "type");
  if (!type) return std::unexpected(type.error());
  constexpr std::string_view kItem = "conversation.item.input_audio_transcription.";
  // A type ending in ".delta" after the prefix leaves "delta". Other types leave an empty kind and
  // fall through to the error check.
  const std::string_view kind = std::string_view(*type).substr(0, kItem.size()) == kItem
                                    ? std::string_view(*type).substr(kItem.size())
                                    : std::string_view();
  if (kind == "delta" || kind == "completed" || kind == "failed") {
    auto item_id = required_string(*message, "item_id");
    if (!item_id) return std::unexpected(item_id.error());
    // A failed item needs only its id, so this returns before a text member is demanded.
    if (kind == "failed") return TranscriptionFailed{std::move(*item_id)};
    auto body = required_string(*message, kind == "delta" ? "delta" : "transcript");
    if (!body) return std::unexpected(body.error());
    if (kind == "delta") return TranscriptionDelta{std::move(*item_id), std::move(*body)};
    return TranscriptionCompleted{std::move(*item_id), std::move(*body)};
  }
  if (*type == "error") {
    auto error = cloud_worker::required_object(*message, "error");
    if (!error) return std::unexpected(error.error());
    auto code = cloud_worker::optional_string(**error, "code");
    if (!code) return std::unexpected(code.error());
    return ServiceError{std::move(*code)};
  }
  return OtherMessage{};
}

namespace {

// Only short snake-case codes are shown; anything else the service wrote
// stays out of the event.
std::string shown_code(const std::optional<std::string>& code) {
  // One character outside a-z and underscore rejects the whole code: "rate_limit" is shown, while
  // "rate_limit2" becomes "unknown".
  constexpr std::size_t kMaxCodeBytes = 40;
  if (!code || code->size() > kMaxCodeBytes) return "unknown";
  for (char c : *code) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return "unknown";
  }
  return *code;
}

// Appends as much of the delta as fits under the cap, cut at a character start.
void grow_within_cap(std::string& text, std::string_view delta) {
  // The inner min keeps the unsigned subtraction from wrapping if the text is already past the
  // cap.
  const std::size_t room = kMaxItemTextBytes - std::min(text.size(), kMaxItemTextBytes);
  // With room for 4 bytes and the 5-byte delta "abcé", the cut starts at 4, inside the two-byte é.
  // It steps back to 3, and "abc" is appended.
  std::size_t cut = std::min(room, delta.size());
  if (cut < delta.size()) {
    while (cut > 0 && (static_cast<unsigned char>(delta[cut]) & 0xC0) == 0x80) --cut;
  }
  text.append(delta.substr(0, cut));
}

}  // namespace

std::vector<TranscriptEvent> openai_handle_message(PendingItems& items, AudioSource source, std::string_view text) {
  std::vector<TranscriptEvent> events;
  auto message = parse_server_message(text);
  // An unreadable message produces no event and leaves the pending items as they were.
  if (!message) return events;
  if (auto* delta = std::get_if<TranscriptionDelta>(&*message)) {
    auto item = std::find_if(items.begin(), items.end(),
                             [&](const PendingItem& i) { return i.item_id == delta->item_id; });
    if (item == items.end()) {
      // A full list gives up its front item, the one added earliest. Its text is sent as final so
      // it is not lost, but without an end of utterance.
      if (items.size() >= kMaxPendingItems) {
        PendingItem oldest = std::move(items.front());
        items.erase(items.begin());
        if (!core_algo::is_blank(oldest.text)) events.push_back(TranscriptEvent::final_text(source, 0, std::move(oldest.text)));
      }
      items.push_back(PendingItem{std::move(delta->item_id), {}});
      // Erasing and appending can invalidate iterators, so the item is located again.
      item = items.end() - 1;
    }
    const std::size_t before = item->text.size();
    grow_within_cap(item->text, delta->delta);
    // A delta cut away entirely repeats nothing.
    const bool grew = item->text.size() > before || delta->delta.empty();
    // The event carries the whole text gathered for the item, not just the new delta.
    if (grew && !core_algo::is_blank(item->text)) events.push_back(TranscriptEvent::partial(source, 0, item->text));
  } else if (auto* done = std::get_if<TranscriptionCompleted>(&*message)) {
    // The full transcript replaces the gathered deltas, so those are dropped unsent. An id that
    // was never pending is fine here.
    std::erase_if(items, [&](const PendingItem& i) { return i.item_id == done->item_id; });
    if (!core_algo::is_blank(done->transcript)) {
      events.push_back(TranscriptEvent::final_text(source, 0, std::move(done->transcript)));
      events.push_back(TranscriptEvent::end_of_utterance(source));
    }
  } else if (auto* failed = std::get_if<TranscriptionFailed>(&*message)) {
    auto item = std::find_if(items.begin(), items.end(),
                             [&](const PendingItem& i) { return i.item_id == failed->item_id; });
    if (item != items.end()) {
      // The text is moved out first because erase destroys the item. Text gathered before the
      // failure still goes out as final.
      std::string held = std::move(item->text);
      items.erase(item);
      if (!core_algo::is_blank(held)) events.push_back(TranscriptEvent::final_text(source, 0, std::move(held)));
    }
  } else if (auto* error = std::get_if<ServiceError>(&*message)) {
    events.push_back(TranscriptEvent::error("provider error: " + shown_code(error->code)));
  }
  return events;
}

std::vector<TranscriptEvent> flush_pending_items(PendingItems& items, AudioSource source) {
  std::vector<TranscriptEvent> events;
  for (PendingItem& item : items) {
    if (!core_algo::is_blank(item.text)) events.push_back(TranscriptEvent::final_text(source, 0, std::move(item.text)));
  }
  // Clearing also removes the moved-from items, so a second flush sends nothing.
  items.clear();
  return events;
}

TranscriptionResult<cloud_stream::CloudStream> openai_connect(const CloudCredential& credential,
                                                              const std::string& host,
                                                              const cloud_stream::CloudStreamOptions& options) {
  return cloud_worker::connect_single_host(cloud_stream::CloudVendor::OpenAI, host, credential, options);
}

void openai_worker_loop(WorkerContext& context, const std::string& host) {
  // The callbacks below hold references to these two locals, so they must not be called after this
  // function returns. Connecting does not itself reset either one.
  PendingItems items;
  ResampleState resampler;
  cloud_worker::HeldTextTier tier;
  tier.send_audio = [&resampler](LiveStream& live) { return openai_send_queued_audio(live, resampler); };
  tier.keepalive = keepalive_message();
  tier.keepalive_idle = kKeepAliveIdle;
  tier.finish_start = {std::string(kCommitMessage)};
  tier.finish_wait = kFinishWait;
  tier.decode = [&items](AudioSource source, std::string_view text) {
    return openai_handle_message(items, source, text);
  };
  // An item counts as held even while its text is blank, since its completion may still arrive.
  tier.holding = [&items] { return !items.empty(); };
  tier.flush = [&items, &context] { return flush_pending_items(items, context.source); };
  cloud_worker::run_held_text_worker(
      context,
      [&host](WorkerContext& worker) {
        return cloud_worker::connect_with_retry(
            worker, [&host](const CloudCredential& credential, const WorkerContext& attempt) {
              return openai_connect(credential, host, attempt.stream_options);
            });
      },
      tier);
}

}  // namespace bv::transcription::openai

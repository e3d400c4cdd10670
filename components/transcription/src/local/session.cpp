#include "transcription/local/session.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/panic.hpp"
#include "core-algo/text/unicode.hpp"

namespace bv::transcription::local {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 19> kFillerWords{"a",  "i",  "an", "or", "so", "of",  "to",  "in",  "it", "is",
                                                        "uh", "um", "oh", "ah", "mm", "and", "the", "but", "hmm"};
constexpr std::size_t kLongestFillerChars = 3;

bool alphanumeric(char32_t c) { return core_algo::is_letter_or_digit(c); }

// Keeps the top-level "text" string of the result and skips the rest
// (tokens, timestamps and the like grow with the utterance).
class TextOnly final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<std::string> text;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t& s) override {
    if (want_) text = std::move(s);
    return value();
  }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    if (want_) text.reset();  // a "text" that is not a string
    want_ = false;
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    want_ = depth_ == 1 && k == "text";
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return start_object(0); }
  bool end_array() override { return end_object(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool value() {
    want_ = false;
    return true;
  }
  bool want_ = false;
  int depth_ = 0;
};

void send(const EventSender& events, TranscriptEvent event) {
  // The receiver is gone: the event is dropped and decoding goes on.
  (void)events.send(std::move(event));
}

const sherpa::OnlineStream* open_stream(const RecognizerHandle& recognizer, const std::string& hotwords) {
  const sherpa::Api& api = recognizer.api();
  const sherpa::OnlineStream* s = hotwords.empty()
                                      ? api.CreateOnlineStream(recognizer.get())
                                      : api.CreateOnlineStreamWithHotwords(recognizer.get(), hotwords.c_str());
  if (s == nullptr) bv::panic("the recognizer gave no stream");
  return s;
}

// What a worker thread owns: moved into it, released there when it ends.
struct WorkerContext {
  EventSender events;
  LocalRecognizer recognizer;
  SharedAudioSeconds audio_seconds;
  std::shared_ptr<DecodeQueue> queue;
  std::shared_ptr<std::atomic<bool>> stop;
  LocalStream stream;
  AudioSource source;
  LocalTranscriptionProvider::WorkerHook hook;
};

void run_worker(WorkerContext& ctx) {
  // However the loop ends, by a close or by an exception out of the library,
  // the queue is closed: the next push for this source then fails instead of
  // queueing audio that nobody decodes.
  struct CloseOnExit {
    DecodeQueue& queue;
    ~CloseOnExit() { queue.close(); }
  } close_on_exit{*ctx.queue};
  while (auto popped = ctx.queue->pop()) {
    if (ctx.hook) ctx.hook(ctx.source);
    if (ctx.stop->load(std::memory_order_acquire)) break;
    if (auto* hotwords = std::get_if<DecodeItem::SetHotwords>(&popped->item.payload)) {
      ctx.stream.rebuild(hotwords->text);
      continue;
    }
    auto& audio = std::get<DecodeItem::Audio>(popped->item.payload);
    if (popped->overflowed) ctx.stream.flush_final(ctx.events, ctx.source, audio.captured_at_us);
    ctx.stream.feed(ctx.events, *ctx.audio_seconds, ctx.source, audio.samples, audio.captured_at_us);
  }
}

TranscriptionError no_open_stream(AudioSource source) {
  return TranscriptionError::protocol(fmt::format("no open stream for {}", audio_source_name(source)));
}

}  // namespace

void apply_dither(std::uint32_t& state, std::span<const float> in, std::span<float> out) {
  constexpr float kTwoToMinus32 = 0x1p-32f;
  std::uint32_t x = state;
  const std::size_t n = std::min(in.size(), out.size());
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    const float noise = (static_cast<float>(x) * kTwoToMinus32 * 2.0f - 1.0f) * kDitherAmplitude;
    const float sample = std::isfinite(in[i]) ? in[i] : 0.0f;
    out[i] = noise + sample;
  }
  state = x;
}

bool is_lone_filler_word(std::string_view text) {
  std::string_view word;
  int words = 0;
  for (std::size_t i = 0; i < text.size();) {
    core_algo::Utf8Char c = core_algo::decode_utf8(text, i);
    if (core_algo::is_white_space(c.cp)) {
      i += c.len;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size()) {
      c = core_algo::decode_utf8(text, i);
      if (core_algo::is_white_space(c.cp)) break;
      i += c.len;
    }
    if (++words > 1) return false;
    word = text.substr(start, i - start);
  }
  if (words != 1) return false;
  std::size_t begin = 0;
  std::size_t end = word.size();
  while (begin < end) {
    const core_algo::Utf8Char c = core_algo::decode_utf8(word, begin);
    if (alphanumeric(c.cp)) break;
    begin += c.len;
  }
  while (end > begin) {
    const core_algo::Utf8Char c = core_algo::decode_utf8_before(word, end);
    if (alphanumeric(c.cp)) break;
    end -= c.len;
  }
  if (begin == end) return true;
  const std::string_view core = word.substr(begin, end - begin);
  // Lower-casing never makes fewer characters, so a longer word is no filler.
  if (core_algo::utf8_char_count(core) > kLongestFillerChars) return false;
  const std::string lower = core_algo::to_lowercase(core);
  return std::find(kFillerWords.begin(), kFillerWords.end(), lower) != kFillerWords.end();
}

std::optional<std::string> result_text(std::string_view json) {
  TextOnly handler;
  if (!nlohmann::json::sax_parse(json, &handler)) return std::nullopt;
  return std::move(handler.text);
}

Emission emission_for(const std::optional<std::string>& text, bool endpoint) {
  if (!text) return endpoint ? Emission::ResetThenEnd : Emission::None;
  if (text->empty() || is_lone_filler_word(*text)) return endpoint ? Emission::Reset : Emission::None;
  return endpoint ? Emission::FinalThenEnd : Emission::Partial;
}

LocalStream::LocalStream(LocalRecognizer recognizer, const std::string& hotwords, std::uint32_t dither_state)
    : recognizer_(std::move(recognizer)), dither_state_(dither_state), scratch_(new float[kBlock]) {
  stream_ = open_stream(*recognizer_, hotwords);
}

LocalStream::LocalStream(LocalStream&& other) noexcept
    : recognizer_(std::move(other.recognizer_)),
      stream_(std::exchange(other.stream_, nullptr)),
      dither_state_(other.dither_state_),
      scratch_(std::move(other.scratch_)) {}

LocalStream::~LocalStream() {
  if (stream_ != nullptr) recognizer_->api().DestroyOnlineStream(stream_);
}

void LocalStream::rebuild(const std::string& hotwords) {
  const sherpa::OnlineStream* fresh = open_stream(*recognizer_, hotwords);
  recognizer_->api().DestroyOnlineStream(std::exchange(stream_, fresh));
}

std::optional<std::string> LocalStream::read_result() const {
  const sherpa::Api& api = recognizer_->api();
  const char* json = api.GetOnlineStreamResultAsJson(recognizer_->get(), stream_);
  if (json == nullptr) return std::nullopt;
  struct FreeJson {
    const sherpa::Api& api;
    const char* json;
    ~FreeJson() { api.DestroyOnlineStreamResultJson(json); }
  } free_json{api, json};
  return result_text(json);
}

void LocalStream::reset() { recognizer_->api().OnlineStreamReset(recognizer_->get(), stream_); }

void LocalStream::feed(const EventSender& events, AudioSecondsCounter& seconds, AudioSource source,
                       std::span<const float> samples, std::int64_t captured_at_us) {
  const sherpa::Api& api = recognizer_->api();
  const sherpa::OnlineRecognizer* r = recognizer_->get();
  for (std::size_t at = 0; at < samples.size(); at += kBlock) {
    const std::size_t n = std::min(kBlock, samples.size() - at);
    apply_dither(dither_state_, samples.subspan(at, n), std::span<float>(scratch_.get(), n));
    api.OnlineStreamAcceptWaveform(stream_, static_cast<std::int32_t>(kSampleRate), scratch_.get(),
                                   static_cast<std::int32_t>(n));
  }
  seconds.add_samples(samples.size());
  while (api.IsOnlineStreamReady(r, stream_) != 0) api.DecodeOnlineStream(r, stream_);
  const bool endpoint = api.OnlineStreamIsEndpoint(r, stream_) != 0;
  std::optional<std::string> text = read_result();
  switch (emission_for(text, endpoint)) {
    case Emission::None:
      break;
    case Emission::Partial:
      send(events, TranscriptEvent::partial(source, captured_at_us, std::move(*text)));
      break;
    case Emission::FinalThenEnd:
      send(events, TranscriptEvent::final_text(source, captured_at_us, std::move(*text)));
      reset();
      send(events, TranscriptEvent::end_of_utterance(source));
      break;
    case Emission::Reset:
      reset();
      break;
    case Emission::ResetThenEnd:
      reset();
      send(events, TranscriptEvent::end_of_utterance(source));
      break;
  }
}

void LocalStream::flush_final(const EventSender& events, AudioSource source, std::int64_t captured_at_us) {
  std::optional<std::string> text = read_result();
  if (emission_for(text, true) == Emission::FinalThenEnd) {
    send(events, TranscriptEvent::final_text(source, captured_at_us, std::move(*text)));
    send(events, TranscriptEvent::end_of_utterance(source));
  }
  reset();
}

LocalTranscriptionProvider::LocalTranscriptionProvider(fs::path models_dir)
    : LocalTranscriptionProvider(std::move(models_dir), nullptr, system_clock()) {}

LocalTranscriptionProvider::LocalTranscriptionProvider(fs::path models_dir,
                                                       std::shared_ptr<const ModelCatalogue> catalogue,
                                                       const Clock& clock)
    : models_dir_(std::move(models_dir)),
      stats_(std::make_shared<DecodeQueueStats>()),
      catalogue_(std::move(catalogue)),
      clock_(&clock) {}

LocalTranscriptionProvider LocalTranscriptionProvider::with_queue_limit(LocalTranscriptionProvider provider,
                                                                        std::chrono::nanoseconds limit,
                                                                        std::shared_ptr<DecodeQueueStats> stats) {
  provider.queue_limit_ = limit;
  provider.stats_ = stats ? std::move(stats) : std::make_shared<DecodeQueueStats>();
  return provider;
}

TranscriptionResult<SessionPtr> LocalTranscriptionProvider::start_session(SessionConfig config) {
  auto recognizer = catalogue_ ? LocalEngine::load(models_dir_, *catalogue_, *clock_) : LocalEngine::load(models_dir_);
  if (!recognizer) return std::unexpected(recognizer.error());
  const std::string hotwords = local_hotwords_text(config.key_terms);
  // Built first, so that a failure part-way joins the workers already started.
  std::unique_ptr<LocalSession> session(new LocalSession(make_event_channel(), *recognizer));
  std::optional<std::uint64_t> budget;
  if (queue_limit_) budget = DecodeQueue::budget_samples_for(*queue_limit_);
  for (const AudioSource source : config.sources) {
    const std::size_t i = source_index(source);
    if (i >= kSourceCount) continue;
    if (!queued_) {
      session->streams_[i].reset();
      session->streams_[i].emplace(*recognizer, hotwords);
      continue;
    }
    // A source listed again: the earlier worker ends before its place is taken.
    session->close_lane(session->lanes_[i]);
    auto queue = std::make_shared<DecodeQueue>(source, budget, stats_);
    auto context = std::make_shared<WorkerContext>(WorkerContext{session->events_tx_, *recognizer,
                                                                 session->audio_seconds_, queue, session->stop_,
                                                                 LocalStream(*recognizer, hotwords), source, hook_});
    SessionThread worker = SessionThread::spawn(fmt::format("local transcription worker {}", audio_source_name(source)),
                                                [context]() mutable {
                                                  run_worker(*context);
                                                  context.reset();
                                                });
    session->lanes_[i].emplace(LocalSession::Lane{std::move(queue), std::move(worker)});
  }
  return SessionPtr(std::move(session));
}

LocalSession::LocalSession(std::pair<EventSender, EventReceiver> channel, LocalRecognizer recognizer)
    : events_tx_(std::move(channel.first)),
      events_rx_(std::move(channel.second)),
      recognizer_(std::move(recognizer)) {}

LocalSession::~LocalSession() { stop_workers(); }

void LocalSession::close_lane(std::optional<Lane>& lane) {
  if (!lane) return;
  lane->queue->close();
  lane->worker.join();
  lane.reset();
}

void LocalSession::stop_workers() {
  stop_->store(true, std::memory_order_release);
  // Every queue is closed before any join, so no worker waits on another.
  for (auto& lane : lanes_) {
    if (lane) lane->queue->close();
  }
  for (auto& lane : lanes_) close_lane(lane);
}

TranscriptionResult<void> LocalSession::push_audio(AudioSource source, std::span<const float> samples,
                                                   std::int64_t captured_at_us) {
  const std::size_t i = source_index(source);
  if (i >= kSourceCount) return std::unexpected(no_open_stream(source));
  if (auto& lane = lanes_[i]) {
    if (lane->queue->push_audio(std::vector<float>(samples.begin(), samples.end()), captured_at_us)) {
      return std::unexpected(
          TranscriptionError::protocol(fmt::format("the decoder for {} stopped", audio_source_name(source))));
    }
    return {};
  }
  if (auto& stream = streams_[i]) {
    stream->feed(events_tx_, *audio_seconds_, source, samples, captured_at_us);
    return {};
  }
  return std::unexpected(no_open_stream(source));
}

TranscriptionResult<void> LocalSession::set_key_terms(std::vector<KeyTerm> terms) {
  const std::string hotwords = local_hotwords_text(terms);
  for (auto& stream : streams_) {
    if (stream) stream->rebuild(hotwords);
  }
  for (auto& lane : lanes_) {
    if (lane) lane->queue->push_control(hotwords);
  }
  return {};
}

TranscriptionResult<SessionTotals> LocalSession::finish() && {
  stop_workers();
  const double seconds = audio_seconds_->seconds();
  for (auto& stream : streams_) stream.reset();
  return SessionTotals{seconds, 0};
}

}  // namespace bv::transcription::local

/*
 * Turns audio into transcript events with a streaming recognizer, one stream per source. A session
 * either feeds a stream directly on the caller's thread or copies audio into a DecodeQueue that a
 * worker thread drains into its own stream. Both routes end in LocalStream::accept, which dithers
 * the samples, decodes, reads the result JSON and lets emission_for choose the events. Sessions
 * and workers share the event channel, the seconds counter and the stop and finishing flags.
 * Shutdown sets the flags first, then closes the queues, then joins the threads.
 */
#include "transcription/local/session.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "core-algo/text/unicode.hpp"

namespace bv::transcription::local {

namespace fs = std::filesystem;

namespace {

// Entries have to be lower case and without surrounding punctuation, because is_lone_filler_word
// trims and lower-cases the word before it looks here.
constexpr std::array<std::string_view, 19> kFillerWords{"a",  "i",  "an", "or", "so", "of",  "to",  "in",  "it", "is",
                                                        "uh", "um", "oh", "ah", "mm", "and", "the", "but", "hmm"};
// Must cover the longest entry above: the length test runs before the lookup, so a four-letter
// filler would never match while this is 3.
constexpr std::size_t kLongestFillerChars = 3;

bool alphanumeric(char32_t c) { return core_algo::is_letter_or_digit(c); }

// A validating walk over the result JSON that keeps only the top-level
// "text" string. It allocates nothing for the rest (tokens, timestamps and
// the like grow with the utterance) and converts no numbers, so reading a
// result stays cheap next to the decode.
class TextScan {
 public:
  explicit TextScan(std::string_view json) : s_(json) {}

  // Gives nothing for malformed JSON, for trailing characters after the value, and for valid JSON
  // whose top level has no "text" string. An empty "text" gives an empty string instead, and
  // emission_for treats the two differently at an endpoint.
  std::optional<std::string> run() {
    space();
    if (!value(0, nullptr)) return std::nullopt;
    space();
    if (i_ != s_.size()) return std::nullopt;
    return std::move(text_);
  }

 private:
  // Bounds the recursion of value(), and with it the stack used on deeply nested input: 64
  // containers may be nested, and a 65th makes the scan fail.
  static constexpr int kMaxDepth = 64;

  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool hex4(std::uint32_t& out) {
    // The subtraction is unsigned and relies on i_ never passing the end, which holds because each
    // advance follows a bounds check.
    if (s_.size() - i_ < 4) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hex(s_[i_++]);
      if (h < 0) return false;
      out = out << 4 | static_cast<std::uint32_t>(h);
    }
    return true;
  }
  // One well-formed UTF-8 sequence starting at a byte of 0x80 or above.
  bool utf8(std::string* out) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s_[i_ + k]); };
    const unsigned char c = b(0);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // C0 and C1 could only start overlong forms, and F5 and above would lie past U+10FFFF, so
    // neither is accepted as a lead byte.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (s_.size() - i_ < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((b(k) & 0xC0) != 0x80) return false;
      cp = cp << 6 | (b(k) & 0x3F);
    }
    // The lead byte alone does not rule out overlong forms, surrogates or values past the Unicode
    // range, so the decoded value is tested. E2 82 AC gives 0x20AC and passes; E0 80 80 gives 0
    // and fails.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    if (out != nullptr) out->append(s_.substr(i_, len));
    i_ += len;
    return true;
  }
  // A string at s_[i_] == '"', decoded into *out when out is given.
  bool string(std::string* out) {
    ++i_;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      // JSON does not allow raw control characters inside a string; they have to be escaped.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (static_cast<unsigned char>(c) >= 0x80) {
        if (!utf8(out)) return false;
        continue;
      }
      if (c != '\\') {
        if (out != nullptr) out->push_back(c);
        ++i_;
        continue;
      }
      if (++i_ >= s_.size()) return false;
      const char e = s_[i_++];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          // A low surrogate is valid only as the second half of a pair, and the branch below
          // consumes it there, so one met here stands alone.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (!eat('\\') || !eat('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            // Each half carries ten bits. For D83D followed by DE00 this is 0x10000 + (0x3D << 10)
            // + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          if (out != nullptr) core_algo::append_utf8(*out, static_cast<char32_t>(cp));
          // Continues the outer while loop, skipping the push of `plain`, which is still 0 for
          // this escape.
          continue;
        }
        default:
          return false;
      }
      if (out != nullptr) out->push_back(plain);
    }
    return false;
  }
  bool digits() {
    const std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }
  bool number() {
    eat('-');
    // A digit after a leading zero is left unread. For 01 this returns true with the 1 still
    // ahead, and the caller then fails because it expects a comma, a closing bracket or the end.
    if (eat('0')) {
      // no leading zeros
    } else if (i_ < s_.size() && s_[i_] >= '1' && s_[i_] <= '9') {
      digits();
    } else {
      return false;
    }
    if (eat('.') && !digits()) return false;
    if (eat('e') || eat('E')) {
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }
  bool literal(std::string_view word) {
    // Near the end of the input substr yields a shorter piece, which simply compares unequal.
    // Letters directly after the word are left for the caller to reject.
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  // One value; `text` is where a string goes (the top-level "text" only).
  bool value(int depth, std::string* text) {
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '"':
        return string(text);
      case '{': {
        if (depth >= kMaxDepth) return false;
        ++i_;
        space();
        if (eat('}')) return true;
        do {
          space();
          if (i_ >= s_.size() || s_[i_] != '"') return false;
          // One buffer serves the keys at all depths, so a nested object overwrites it. Whether
          // this member is the wanted one is therefore settled before its value is walked.
          key_.clear();
          if (!string(&key_)) return false;
          space();
          if (!eat(':')) return false;
          space();
          const bool wanted = depth == 0 && key_ == "text";
          if (wanted) {
            if (i_ < s_.size() && s_[i_] == '"') {
              // Starting from a fresh string makes the last of several "text" members win, rather
              // than joining them. A later one that is not a string clears the earlier text.
              text_.emplace();
              if (!value(depth + 1, &*text_)) return false;
            } else {
              text_.reset();  // a "text" that is not a string
              if (!value(depth + 1, nullptr)) return false;
            }
          } else if (!value(depth + 1, nullptr)) {
            return false;
          }
          space();
        } while (eat(','));
        return eat('}');
      }
      case '[': {
        if (depth >= kMaxDepth) return false;
        ++i_;
        space();
        if (eat(']')) return true;
        do {
          space();
          // After a comma a value is required, so a trailing comma fails: the closing bracket
          // reaches number(), which refuses it.
          if (!value(depth + 1, nullptr)) return false;
          space();
        } while (eat(','));
        return eat(']');
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::string key_;
  std::optional<std::string> text_;
};

void send(const EventSender& events, TranscriptEvent event) {
  // The receiver is gone: the event is dropped and decoding goes on.
  (void)events.send(std::move(event));
}

// The caller owns the stream and has to hand it to DestroyOnlineStream. Failure to open one goes
// to panic rather than back as null, so callers use the result unchecked.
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
  std::shared_ptr<std::atomic<bool>> finishing;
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
    // Tested after the pop, so an item taken once a stop was requested is discarded undecoded.
    // Stopping does not work through the backlog.
    if (ctx.stop->load(std::memory_order_acquire)) break;
    if (auto* hotwords = std::get_if<DecodeItem::SetHotwords>(&popped->item.payload)) {
      ctx.stream.rebuild(hotwords->text);
      continue;
    }
    if (auto* end = std::get_if<DecodeItem::EndUtterance>(&popped->item.payload)) {
      ctx.stream.feed_silence(ctx.events, ctx.source, end->silence_samples, end->at_us);
      continue;
    }
    auto& audio = std::get<DecodeItem::Audio>(popped->item.payload);
    // Audio was dropped just before this chunk. The text from before the gap is finished first, so
    // that it does not run into the words after it.
    if (popped->overflowed) ctx.stream.flush_final(ctx.events, ctx.source, audio.captured_at_us);
    ctx.stream.feed(ctx.events, *ctx.audio_seconds, ctx.source, audio.samples, audio.captured_at_us);
  }
  // finish() sets this flag before it stops the workers, so a worker ended that way sees it and
  // emits its remaining text. Without the flag, as when a session is just destroyed, that text is
  // dropped. An exception skips this step as well.
  if (ctx.finishing->load(std::memory_order_acquire))
    ctx.stream.flush_final(ctx.events, ctx.source, ctx.stream.last_fed_us());
}

TranscriptionError no_open_stream(AudioSource source) {
  return TranscriptionError::protocol(fmt::format("no open stream for {}", audio_source_name(source)));
}

TranscriptionError decoder_stopped(AudioSource source) {
  return TranscriptionError::protocol(fmt::format("the decoder for {} stopped", audio_source_name(source)));
}

}  // namespace

// Adds xorshift32 noise within plus or minus kDitherAmplitude; x = 0x80000000, for example, gives
// 0.5 * 2 - 1 = 0. The state has to start non-zero, since zero maps to itself and the noise would
// become a constant offset. It is written back at the end, so consecutive blocks continue one
// sequence and the result does not depend on how the audio was split.
void apply_dither(std::uint32_t& state, std::span<const float> in, std::span<float> out) {
  constexpr float kTwoToMinus32 = 0x1p-32f;
  std::uint32_t x = state;
  const std::size_t n = std::min(in.size(), out.size());
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    const float noise = (static_cast<float>(x) * kTwoToMinus32 * 2.0f - 1.0f) * kDitherAmplitude;
    // A NaN or infinity would survive the addition and reach the recognizer, so it is replaced by
    // silence.
    const float sample = std::isfinite(in[i]) ? in[i] : 0.0f;
    out[i] = noise + sample;
  }
  state = x;
}

// Text counts as a filler when it holds exactly one whitespace-separated word and that word,
// stripped of outer punctuation and lower-cased, is in the list. "Um," becomes "um" and matches;
// "so what" fails at its second word. Blank text has no word and gives false, so emission_for
// tests for empty text separately.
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
  // A word made of punctuation alone, such as "...", is treated like a filler.
  if (begin == end) return true;
  const std::string_view core = word.substr(begin, end - begin);
  // Lower-casing never makes fewer characters, so a longer word is no filler.
  if (core_algo::utf8_char_count(core) > kLongestFillerChars) return false;
  const std::string lower = core_algo::to_lowercase(core);
  return std::find(kFillerWords.begin(), kFillerWords.end(), lower) != kFillerWords.end();
}

std::optional<std::string> result_text(std::string_view json) { return TextScan(json).run(); }

// Without an endpoint, missing, empty or filler text emits nothing and the stream keeps its state,
// so "so" can still grow into "so what". At an endpoint, empty or filler text is discarded
// silently, while an unreadable result still ends the utterance for the receiver.
Emission emission_for(const std::optional<std::string>& text, bool endpoint) {
  if (!text) return endpoint ? Emission::ResetThenEnd : Emission::None;
  if (text->empty() || is_lone_filler_word(*text)) return endpoint ? Emission::Reset : Emission::None;
  return endpoint ? Emission::FinalThenEnd : Emission::Partial;
}

// The stream is opened in the body because it needs recognizer_ to be in place already.
LocalStream::LocalStream(LocalRecognizer recognizer, const std::string& hotwords, std::uint32_t dither_state)
    : recognizer_(std::move(recognizer)), dither_state_(dither_state), scratch_(new float[kBlock]) {
  stream_ = open_stream(*recognizer_, hotwords);
}

LocalStream::LocalStream(LocalStream&& other) noexcept
    : recognizer_(std::move(other.recognizer_)),
      stream_(std::exchange(other.stream_, nullptr)),
      dither_state_(other.dither_state_),
      last_fed_us_(other.last_fed_us_),
      scratch_(std::move(other.scratch_)) {}

LocalStream::~LocalStream() {
  // Members are released after this body, so the recognizer is still held while its stream is
  // destroyed.
  if (stream_ != nullptr) recognizer_->api().DestroyOnlineStream(stream_);
}

// The new stream is opened before the old one is destroyed, so stream_ stays valid if opening
// throws. Text the old stream had not yet finished is lost without an event. The dither state and
// the last fed time carry over.
void LocalStream::rebuild(const std::string& hotwords) {
  const sherpa::OnlineStream* fresh = open_stream(*recognizer_, hotwords);
  recognizer_->api().DestroyOnlineStream(std::exchange(stream_, fresh));
}

std::optional<std::string> LocalStream::read_result() const {
  const sherpa::Api& api = recognizer_->api();
  const char* json = api.GetOnlineStreamResultAsJson(recognizer_->get(), stream_);
  if (json == nullptr) return std::nullopt;
  // Frees the JSON on the way out, even if parsing throws. The returned text is built before this
  // destructor runs and owns its characters, so it does not point into the freed buffer.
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
  accept(events, &seconds, source, samples, captured_at_us);
}

// Passes no counter, so the artificial silence is left out of the session's audio seconds. Feeding
// it in tenths of a second makes accept() decode and test for an endpoint after each piece. Zero
// samples do nothing at all.
void LocalStream::feed_silence(const EventSender& events, AudioSource source, std::uint64_t samples,
                               std::int64_t captured_at_us) {
  constexpr std::uint64_t kPiece = kSampleRate / 10;
  const std::vector<float> piece(kPiece, 0.0f);
  // Taking the smaller value keeps the unsigned count from wrapping: two and a half pieces are fed
  // as 1, 1 and 0.5.
  for (std::uint64_t left = samples; left > 0; left -= std::min(left, kPiece))
    accept(events, nullptr, source, std::span<const float>(piece).first(std::min(left, kPiece)), captured_at_us);
}

// Passes the samples on block by block, since scratch_ holds kBlock of them, then decodes all that
// is ready and reads the result once. One call therefore emits at most one partial or final text,
// however many blocks it had.
void LocalStream::accept(const EventSender& events, AudioSecondsCounter* seconds, AudioSource source,
                         std::span<const float> samples, std::int64_t captured_at_us) {
  const sherpa::Api& api = recognizer_->api();
  const sherpa::OnlineRecognizer* r = recognizer_->get();
  for (std::size_t at = 0; at < samples.size(); at += kBlock) {
    const std::size_t n = std::min(kBlock, samples.size() - at);
    apply_dither(dither_state_, samples.subspan(at, n), std::span<float>(scratch_.get(), n));
    api.OnlineStreamAcceptWaveform(stream_, static_cast<std::int32_t>(kSampleRate), scratch_.get(),
                                   static_cast<std::int32_t>(n));
  }
  if (seconds) seconds->add_samples(samples.size());
  last_fed_us_ = captured_at_us;
  while (api.IsOnlineStreamReady(r, stream_) != 0) api.DecodeOnlineStream(r, stream_);
  const bool endpoint = api.OnlineStreamIsEndpoint(r, stream_) != 0;
  std::optional<std::string> text = read_result();
  // Only Partial and FinalThenEnd read the text, and emission_for returns those two only when
  // there is one.
  switch (emission_for(text, endpoint)) {
    case Emission::None:
      break;
    case Emission::Partial:
      send(events, TranscriptEvent::partial(source, captured_at_us, std::move(*text)));
      break;
    case Emission::FinalThenEnd:
      send(events, TranscriptEvent::final_text(source, captured_at_us, std::move(*text)));
      // Starts the next utterance from an empty state; otherwise the finished words would show up
      // again in its results.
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

// Ends the current utterance as if an endpoint had been found, but without feeding or decoding
// more audio. Empty, filler or unreadable results send nothing, and the stream is reset in each
// case.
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

// Keeps a pointer to the clock, so the clock has to outlive the provider. A null catalogue makes
// start_session use the LocalEngine::load overload that takes neither.
LocalTranscriptionProvider::LocalTranscriptionProvider(fs::path models_dir,
                                                       std::shared_ptr<const ModelCatalogue> catalogue,
                                                       const Clock& clock)
    : models_dir_(std::move(models_dir)),
      stats_(std::make_shared<DecodeQueueStats>()),
      catalogue_(std::move(catalogue)),
      clock_(&clock) {}

// A limit of zero is still a limit: queued sessions then get a budget of 0 samples instead of the
// waiting mode. Null stats are replaced, so stats_ is always set.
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
    // Sources outside the table are skipped here without an error; pushing to one later reports
    // that it has no open stream.
    if (i >= kSourceCount) continue;
    if (!queued_) {
      // Direct mode: for a source listed twice, the earlier stream is released before the new one
      // is opened.
      session->streams_[i].reset();
      session->streams_[i].emplace(*recognizer, hotwords);
      continue;
    }
    // A source listed again: the earlier worker ends before its place is taken.
    session->close_lane(session->lanes_[i]);
    auto queue = std::make_shared<DecodeQueue>(source, budget, stats_);
    auto context = std::make_shared<WorkerContext>(WorkerContext{session->events_tx_, *recognizer,
                                                                 session->audio_seconds_, queue, session->stop_,
                                                                 session->finishing_,
                                                                 LocalStream(*recognizer, hotwords), source, hook_});
    SessionThread worker = SessionThread::spawn(fmt::format("local transcription worker {}", audio_source_name(source)),
                                                [context]() mutable {
                                                  run_worker(*context);
                                                  // Drops the thread's reference once the worker is
                                                  // done, so the stream and event sender need not wait
                                                  // for the callable itself to be destroyed.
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

// Leaves the finishing flag unset, so a session dropped without finish() joins its workers but
// emits no last text.
LocalSession::~LocalSession() { stop_workers(); }

// The close has to come before the join: it wakes a worker waiting in pop(), which would otherwise
// never end. An empty lane is left alone.
void LocalSession::close_lane(std::optional<Lane>& lane) {
  if (!lane) return;
  lane->queue->close();
  lane->worker.join();
  lane.reset();
}

void LocalSession::stop_workers() {
  // Closing a queue only takes effect at the worker's next pop; this flag also stops one that has
  // popped an item but not yet begun on it.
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
    // The samples are copied because the worker reads them after this call has returned. Without a
    // queue limit the push may block until the worker catches up.
    if (lane->queue->push_audio(std::vector<float>(samples.begin(), samples.end()), captured_at_us)) {
      return std::unexpected(decoder_stopped(source));
    }
    return {};
  }
  if (auto& stream = streams_[i]) {
    stream->feed(events_tx_, *audio_seconds_, source, samples, captured_at_us);
    return {};
  }
  return std::unexpected(no_open_stream(source));
}

TranscriptionResult<void> LocalSession::end_utterance(AudioSource source, std::int64_t silence_us,
                                                      std::int64_t at_us) {
  const std::size_t i = source_index(source);
  if (i >= kSourceCount) return std::unexpected(no_open_stream(source));
  const std::uint64_t samples =
      silence_us > 0 ? static_cast<std::uint64_t>(silence_us) * kSampleRate / kMicrosPerSecond : 0;
  if (auto& lane = lanes_[i]) {
    if (lane->queue->push_end(samples, at_us)) return std::unexpected(decoder_stopped(source));
    return {};
  }
  if (auto& stream = streams_[i]) {
    stream->feed_silence(events_tx_, source, samples, at_us);
    return {};
  }
  return std::unexpected(no_open_stream(source));
}

// Direct streams switch at once. A worker gets the change through its queue, behind audio already
// waiting, so earlier audio is still decoded with the old terms and the stream is touched only by
// its own thread.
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
  // Has to be set before the workers are stopped, since each reads it once on its way out to
  // decide whether to emit its last text.
  finishing_->store(true, std::memory_order_release);
  stop_workers();
  // Read after the joins, so everything the workers counted is included.
  const double seconds = audio_seconds_->seconds();
  for (std::size_t i = 0; i < kSourceCount; ++i) {
    if (!streams_[i]) continue;
    // Workers have flushed their own streams by now, which leaves the direct ones. Pairing by
    // index relies on kAllSources being in source_index order.
    streams_[i]->flush_final(events_tx_, kAllSources[i], streams_[i]->last_fed_us());
    streams_[i].reset();
  }
  return SessionTotals{seconds, 0};
}

}  // namespace bv::transcription::local

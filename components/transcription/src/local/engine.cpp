/*
 * Loads the local speech recognizer, keeps one in a process-wide cache and frees it after a time
 * without use. LocalEngine::load returns the cached recognizer for the same folder; otherwise it
 * installs and verifies the model files, builds the settings from environment variables and
 * creates a new one. Callers share ownership, and a background thread drops the cache's reference
 * only when nobody else holds one. The last functions turn key terms into the text form used for
 * hotwords and load the model only where it is already installed.
 */
#include "transcription/local/engine.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/thread.hpp"
#include "core-algo/text/unicode.hpp"
#include "transcription/local/session.hpp"

namespace bv::transcription::local {

namespace fs = std::filesystem;

namespace {

// The cache lock serialises every load and the unloader's check; a new
// reference is only ever taken under it, so a count of 1 cannot change
// while the unloader decides.
std::mutex g_cache_lock;
// Never destroyed: the detached "local-asr-idle" thread may still read it
// while the static destructors run at exit, and a recognizer destroyed then
// would run the speech library's teardown after its own globals had gone.
// The process's end releases it.
LocalEngineCache& g_cache = *new LocalEngineCache;  // under g_cache_lock

constexpr float kEndpointMin = 0.3f;
constexpr float kEndpointMax = 2.4f;
// Idle time is checked at this interval, so unloading can come up to about 30 seconds after the
// limit.
constexpr std::chrono::seconds kIdleTick{30};
constexpr std::int64_t kIdleLimitSeconds = 299;  // unloaded when more whole seconds than this have passed

bool is_ill_formed_at(std::string_view s, std::size_t i, const core_algo::Utf8Char& c) {
  // The decoder gives U+FFFD both for broken bytes and for a real U+FFFD in the text. Only the
  // real one is spelled EF BF BD, so comparing the bytes tells them apart.
  return c.cp == 0xFFFD && s.substr(i, 3) != "\xEF\xBF\xBD";
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const core_algo::Utf8Char c = core_algo::decode_utf8(s, i);
    if (is_ill_formed_at(s, i, c)) return false;
    i += c.len;
  }
  return true;
}

// The path's bytes with each ill-formed sequence shown as U+FFFD.
std::string displayed(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const core_algo::Utf8Char c = core_algo::decode_utf8(s, i);
    if (is_ill_formed_at(s, i, c)) {
      core_algo::append_utf8(out, 0xFFFD);
    } else {
      out.append(s.substr(i, c.len));
    }
    i += c.len;
  }
  return out;
}

// The library gets paths as plain C strings, so a path that is not UTF-8 is refused here with a
// readable message before it gets that far.
TranscriptionResult<std::string> utf8_path(const fs::path& p) {
  if (!valid_utf8(p.native())) {
    return std::unexpected(TranscriptionError::model_load(fmt::format("{} is not valid UTF-8", displayed(p.native()))));
  }
  return p.native();
}

// The pointer borrows from s, which must stay alive and unchanged while the pointer is in use.
const char* or_null(const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; }

}  // namespace

RecognizerHandle::~RecognizerHandle() {
  if (recognizer_ == nullptr) return;
  // An exception leaving a destructor would end the process, so it is stopped here.
  try {
    api_->DestroyOnlineRecognizer(recognizer_);
  } catch (...) {
    // Nothing more can be done for a recognizer the library fails to free.
  }
}

// Reads the setting and falls back to the default for whatever it cannot use. "0.8" and "+1.5" are
// taken; "3" is out of range and gives the default, not the nearest bound.
float asr_endpoint_seconds(const char* value) {
  if (value == nullptr || !valid_utf8(value)) return kDefaultEndpointSeconds;
  std::string_view text = core_algo::trim_white_space(value);
  // from_chars does not accept a leading plus, so one is removed. "+-1" keeps its plus and
  // therefore fails, instead of being read as -1.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  float v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return kDefaultEndpointSeconds;
  // Written as a negated range because from_chars accepts "nan", and NaN fails both comparisons.
  // Testing for below or above the range would let it through.
  if (!(v >= kEndpointMin && v <= kEndpointMax)) return kDefaultEndpointSeconds;
  return v;
}

// Gives 1 for whatever is not a whole number from 1 to 4: "4" gives 4, but "8" gives 1. Unlike the
// endpoint setting, the text is not trimmed, so " 2" also gives 1.
std::int32_t decode_threads(const char* value) {
  if (value == nullptr || !valid_utf8(value)) return 1;
  std::string_view text = value;
  if (text.size() > 1 && text[0] == '+' && text[1] >= '0' && text[1] <= '9') text.remove_prefix(1);
  std::int32_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 1;
  return n >= 1 && n <= 4 ? n : 1;
}

// The result holds pointers into this object's strings, so the settings must outlive it and must
// not be changed while it is in use.
sherpa::OnlineRecognizerConfig RecognizerSettings::config() const {
  sherpa::OnlineRecognizerConfig c;
  // Fields not set below stay zero or null; without this they would hold whatever was on the
  // stack.
  std::memset(&c, 0, sizeof c);
  c.feat_config.sample_rate = 16000;
  c.feat_config.feature_dim = 80;
  c.model_config.transducer.encoder = encoder.c_str();
  c.model_config.transducer.decoder = decoder.c_str();
  c.model_config.transducer.joiner = joiner.c_str();
  c.model_config.tokens = tokens.c_str();
  c.model_config.num_threads = num_threads;
  c.model_config.provider = "cpu";
  c.model_config.debug = debug;
  // The unit and the vocabulary are set together or both left null.
  c.model_config.modeling_unit = bpe_vocab ? "bpe" : nullptr;
  c.model_config.bpe_vocab = or_null(bpe_vocab);
  c.decoding_method = "modified_beam_search";
  c.max_active_paths = 4;
  c.enable_endpoint = 1;
  c.rule1_min_trailing_silence = 2.4f;
  // asr_endpoint_seconds accepts at most 2.4, so a configured value here never asks for a longer
  // silence than rule 1 above.
  c.rule2_min_trailing_silence = endpoint_seconds;
  c.rule3_min_utterance_length = 20.0f;
  c.hotwords_score = 2.5f;
  c.blank_penalty = 0.0f;
  return c;
}

TranscriptionResult<LocalRecognizer> create_recognizer(const RecognizerSettings& settings) {
  auto api = sherpa::api();
  if (!api) return std::unexpected(TranscriptionError::model_load(api.error()));
  const sherpa::OnlineRecognizerConfig config = settings.config();
  const sherpa::OnlineRecognizer* raw = nullptr;
  try {
    raw = (*api)->CreateOnlineRecognizer(&config);
  } catch (...) {
    // A file the library cannot parse throws out of its C interface.
    raw = nullptr;
  }
  // A null result and a caught exception end in the same error.
  if (raw == nullptr) {
    return std::unexpected(TranscriptionError::model_load("OnlineRecognizer::create returned None"));
  }
  return std::make_shared<const RecognizerHandle>(*api, raw);
}

TranscriptionResult<LocalRecognizer> LocalEngine::load(const fs::path& models_dir) {
  // Built per call: the download hosts are settings that may change.
  return load(models_dir, ModelCatalogue(), system_clock());
}

// The lock is held through download, hashing and creation. A second caller for the same folder
// waits and then gets the cached recognizer instead of loading the model twice.
TranscriptionResult<LocalRecognizer> LocalEngine::load(const fs::path& models_dir, const ModelCatalogue& catalogue,
                                                       const Clock& clock) {
  std::unique_lock lock(g_cache_lock);
  // The folder is the whole cache key. A changed environment setting has no effect until the
  // recognizer is next loaded.
  if (g_cache.recognizer && g_cache.models_dir && *g_cache.models_dir == models_dir) {
    g_cache.last_used = clock.now();
    return g_cache.recognizer;
  }

  RecognizerSettings settings;
  settings.endpoint_seconds = asr_endpoint_seconds(std::getenv("BRISVANDER_ASR_ENDPOINT_S"));
  // No progress is reported and the download cannot be cancelled from here.
  auto files = catalogue.ensure(models_dir, {}, [] { return false; });
  if (!files) return std::unexpected(files.error());
  // Only pinned bytes reach the library: it ends the process on some
  // malformed models instead of failing.
  if (auto verified = catalogue.verify(models_dir); !verified) return std::unexpected(verified.error());
  const std::optional<fs::path> vocab = ModelCatalogue::ensure_bpe_vocab(files->tokens);

  // The two arrays must list the parts in the same order, since the loop pairs them by index.
  std::string* slots[] = {&settings.encoder, &settings.decoder, &settings.joiner, &settings.tokens};
  const fs::path* paths[] = {&files->encoder, &files->decoder, &files->joiner, &files->tokens};
  for (std::size_t i = 0; i < 4; ++i) {
    auto text = utf8_path(*paths[i]);
    if (!text) return std::unexpected(text.error());
    *slots[i] = std::move(*text);
  }
  if (vocab) {
    auto text = utf8_path(*vocab);
    if (!text) return std::unexpected(text.error());
    settings.bpe_vocab = std::move(*text);
  }
  settings.num_threads = decode_threads(std::getenv("BRISVANDER_DECODE_THREADS"));

  auto recognizer = create_recognizer(settings);
  if (!recognizer) return std::unexpected(recognizer.error());
  // The cache changes only after creation has succeeded, so a failed load for another folder
  // leaves the previous recognizer cached.
  g_cache.models_dir = models_dir;
  g_cache.recognizer = *recognizer;
  g_cache.last_used = clock.now();
  // Starting the thread needs no cache lock. The return below uses the local copy, because g_cache
  // may change once the lock is released.
  lock.unlock();
  start_local_engine_idle_thread();
  return *recognizer;
}

// Returns true only when it dropped a recognizer. After 299.9 seconds the count is 299 and it
// stays; from 300 on it goes, provided the cache holds the sole reference.
bool LocalEngine::unload_if_idle(const Clock& clock) {
  std::lock_guard lock(g_cache_lock);
  if (!g_cache.recognizer) return false;
  const auto idle = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - g_cache.last_used).count();
  // A count above 1 means somebody still has the recognizer. Dropping the cache's reference then
  // would free no memory, and the next load would create a second one.
  if (idle <= kIdleLimitSeconds || g_cache.recognizer.use_count() != 1) return false;
  g_cache = LocalEngineCache{};
  return true;
}

std::optional<fs::path> LocalEngine::cached_folder() {
  std::lock_guard lock(g_cache_lock);
  return g_cache.models_dir;
}

void LocalEngine::clear_cache() {
  std::lock_guard lock(g_cache_lock);
  // Those who still hold the recognizer keep it; it is destroyed with the last reference.
  g_cache = LocalEngineCache{};
}

// Sleeps before it checks, and asks keep_going only between rounds, so a stop takes effect after
// the current sleep and one last check.
void local_engine_idle_unloader(const Clock& clock, Sleeper& sleeper, const std::function<bool()>& keep_going) {
  while (keep_going()) {
    sleeper.sleep_for(kIdleTick);
    LocalEngine::unload_if_idle(clock);
  }
}

void start_local_engine_idle_thread() { start_local_engine_idle_thread(system_clock(), system_sleeper()); }

// Only the first call counts: its clock and sleeper are used from then on. The thread holds
// references to both, so they must live as long as it runs.
void start_local_engine_idle_thread(const Clock& clock, Sleeper& sleeper) {
  static std::once_flag once;
  std::call_once(once, [&clock, &sleeper] {
    // Caught inside call_once, so a failed start counts as done and is not tried again.
    try {
      spawn_named("local-asr-idle", [&clock, &sleeper] {
        local_engine_idle_unloader(clock, sleeper, [] { return true; });
      }).detach();
    } catch (const std::system_error&) {
      // Without the thread the recognizer stays loaded until the process ends.
    }
  });
}

// Keeps letters, digits and apostrophes, raises a to z to capitals and turns everything else into
// word breaks. "don't stop-now" becomes "DON'T STOP NOW". Letters outside a to z keep their case.
std::optional<std::string> normalize_hotword(std::string_view text) {
  std::string mapped;
  mapped.reserve(text.size());
  core_algo::for_each_char(text, [&](char32_t cp, std::size_t at, std::size_t len) {
    const bool ill_formed = cp == 0xFFFD && text.substr(at, 3) != "\xEF\xBF\xBD";
    if (!ill_formed && (cp == U'\'' || core_algo::is_letter_or_digit(cp))) {
      if (cp >= U'a' && cp <= U'z') {
        mapped.push_back(static_cast<char>(cp - U'a' + U'A'));
      } else {
        mapped.append(text.substr(at, len));
      }
    } else {
      mapped.push_back(' ');
    }
  });
  std::string line;
  std::size_t i = 0;
  // Joins the words with single spaces, which also drops spaces at either end.
  while (i < mapped.size()) {
    while (i < mapped.size() && mapped[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < mapped.size() && mapped[i] != ' ') ++i;
    if (i > start) {
      if (!line.empty()) line.push_back(' ');
      line.append(mapped, start, i - start);
    }
  }
  // A term made up only of punctuation or spaces has nothing left to match.
  if (line.empty()) return std::nullopt;
  return line;
}

// One term per line, with no newline at the end. Terms without usable characters leave no empty
// line: "foo bar", "--" and "x1" give the two lines FOO BAR and X1.
std::string local_hotwords_text(const std::vector<KeyTerm>& terms) {
  std::string out;
  for (const KeyTerm& term : terms) {
    auto line = normalize_hotword(term.text);
    if (!line) continue;
    if (!out.empty()) out.push_back('\n');
    out += *line;
  }
  return out;
}

TranscriptionResult<void> LocalTranscriptionProvider::load_if_installed(const fs::path& models_dir) {
  return load_if_installed(models_dir, ModelCatalogue(), system_clock());
}

TranscriptionResult<void> LocalTranscriptionProvider::load_if_installed(const fs::path& models_dir,
                                                                        const ModelCatalogue& catalogue,
                                                                        const Clock& clock) {
  // A folder without the complete model counts as success, so this call does not start a download
  // on its own. Success therefore does not mean that a recognizer is loaded.
  if (!catalogue.is_installed(models_dir)) return {};
  auto loaded = LocalEngine::load(models_dir, catalogue, clock);
  if (!loaded) return std::unexpected(loaded.error());
  return {};
}

}  // namespace bv::transcription::local

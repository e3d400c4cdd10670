#pragma once
// The on-device recognizer: one sherpa-onnx online recognizer per process,
// kept in a cache, handed to every on-device session and unloaded by the
// "local-asr-idle" thread once unused for 300 s and held by no session.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "transcription/audio.hpp"
#include "transcription/error.hpp"
#include "transcription/local/catalogue.hpp"
#include "transcription/local/sherpa_api.hpp"

namespace bv::transcription::local {

// One loaded recognizer; destroyed with the library's call when the last
// holder lets go. Streams of several threads decode on it at once.
class RecognizerHandle {
 public:
  RecognizerHandle(const sherpa::Api* api, const sherpa::OnlineRecognizer* recognizer)
      : api_(api), recognizer_(recognizer) {}
  RecognizerHandle(const RecognizerHandle&) = delete;
  RecognizerHandle& operator=(const RecognizerHandle&) = delete;
  ~RecognizerHandle();

  const sherpa::Api& api() const { return *api_; }
  const sherpa::OnlineRecognizer* get() const { return recognizer_; }

 private:
  const sherpa::Api* api_;
  const sherpa::OnlineRecognizer* recognizer_;
};
using LocalRecognizer = std::shared_ptr<const RecognizerHandle>;

inline constexpr float kDefaultEndpointSeconds = 1.2f;
// BRISVANDER_ASR_ENDPOINT_S: trimmed, a float in [0.3, 2.4]; else 1.2.
float asr_endpoint_seconds(const char* value);
// BRISVANDER_DECODE_THREADS: as it stands, a 32-bit integer in [1, 4]; else 1.
std::int32_t decode_threads(const char* value);

// The configuration of one creation; the texts it points into live here.
struct RecognizerSettings {
  std::string encoder, decoder, joiner, tokens;
  std::optional<std::string> bpe_vocab;
  std::int32_t num_threads = 1;
  float endpoint_seconds = kDefaultEndpointSeconds;
  std::int32_t debug = 0;

  sherpa::OnlineRecognizerConfig config() const;
};

// The process-wide cache record.
struct LocalEngineCache {
  std::optional<std::filesystem::path> models_dir;
  Instant last_used{};
  LocalRecognizer recognizer;  // present exactly when models_dir is
};

class LocalEngine {
 public:
  // The cached recognizer for this folder, or a new one that replaces the
  // cache entry. May download the model; blocks until done. Every failure
  // leaves the cache as it was.
  static TranscriptionResult<LocalRecognizer> load(const std::filesystem::path& models_dir);
  static TranscriptionResult<LocalRecognizer> load(const std::filesystem::path& models_dir,
                                                   const ModelCatalogue& catalogue, const Clock& clock);

  // One tick of the unloader: drops the cached recognizer when no one else
  // holds it and its last hand-out was 300 s or more ago. True when it did.
  static bool unload_if_idle(const Clock& clock);
  // What the cache holds now (for the application's status and tests).
  static std::optional<std::filesystem::path> cached_folder();
  static void clear_cache();
};

// Creates a recognizer with these settings through the library, inside a
// catch: the library may throw out of its C interface.
TranscriptionResult<LocalRecognizer> create_recognizer(const RecognizerSettings& settings);

// The unloader's loop: every 30 s (through `sleeper`) one unload_if_idle.
// Returns when `keep_going` says so (the product's never does).
void local_engine_idle_unloader(const Clock& clock, Sleeper& sleeper, const std::function<bool()>& keep_going);
// Starts the detached "local-asr-idle" thread once per process; later calls
// do nothing. The clock and sleeper are those of the first call.
void start_local_engine_idle_thread();
void start_local_engine_idle_thread(const Clock& clock, Sleeper& sleeper);

// One hotword line of a key term's text, or nothing when no word is left.
std::optional<std::string> normalize_hotword(std::string_view text);
// The lines of the terms, in order, joined by line feeds.
std::string local_hotwords_text(const std::vector<KeyTerm>& terms);

}  // namespace bv::transcription::local

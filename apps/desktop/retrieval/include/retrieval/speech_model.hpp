#pragma once
// The on-device speech model as the front end sees it: whether its files are
// here, how far a download has come and whether the disk is too full; the
// start of the "speech-model" download thread and its cancel request.
//
// The download itself is the speech model catalogue's; this module only
// decides whether to start it and keeps the record the commands answer.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "records/enums.hpp"
#include "records/events.hpp"
#include "retrieval/app_environment.hpp"
#include "retrieval/models.hpp"
#include "transcription/local/catalogue.hpp"
#include "transcription/local/worker.hpp"

namespace bv::retrieval {

using records::SpeechModelState;
using records::SpeechModelStatus;

// The release's four files together (190,180,941 bytes).
inline constexpr std::uint64_t kSpeechModelSizeBytes = transcription::local::kSpeechModelTotalBytes;
// The speech model's folder inside the models folder; the live session's
// recognizer reads the same folder.
inline constexpr std::string_view kSpeechModelFolderName = "transcription-local";
inline constexpr std::string_view kSpeechModelThreadName = "speech-model";

// "<data>/models/<name>", created with its missing parents; "could not
// resolve app data directory: {}" or the creation error's text.
Result<std::filesystem::path> live_models_dir(const AppHandle& app, std::string_view name);

// Starts a named thread; throws std::system_error when it cannot.
using ThreadSpawner = std::function<std::thread(std::string name, std::function<void()> body)>;

// What the speech model routines use besides the application's folders.
// Setup leaves it unregistered (the product's); tests register their own.
struct SpeechModelServices {
  transcription::local::ModelCatalogue catalogue;
  SpaceProbe space;
  const Clock* clock = nullptr;  // the worker's progress pacing; null: the system clock
  ThreadSpawner spawn;           // empty: spawn_named

  // The built-in catalogue on the product's hosts, /proc/self/mounts.
  static SpeechModelServices product();
};

// The registered services, else the product's (made on first use).
std::shared_ptr<SpeechModelServices> speech_model_services(const AppHandle& app);

// One shared object ("model"): the status record behind one mutex, the
// `running` flag (a download thread exists) and the `cancel` request. The
// flags and byte counts are the download worker's own; the space shortfall
// sits beside them under the same lock.
class SpeechModel {
 public:
  explicit SpeechModel(std::uint64_t size_bytes = kSpeechModelSizeBytes);
  SpeechModel(const SpeechModel&) = delete;
  SpeechModel& operator=(const SpeechModel&) = delete;

  SpeechModelStatus status() const;
  // Changes the record under the status lock and gives the copy taken there.
  SpeechModelStatus update(const std::function<void(SpeechModelStatus&)>& change);

  void request_cancel() { worker_.cancel.store(true); }
  std::atomic<bool>& running() { return worker_.busy; }
  std::atomic<bool>& cancel() { return worker_.cancel; }
  // What the download thread's step drives.
  transcription::local::SpeechModelWorkerState& worker() { return worker_; }

 private:
  mutable transcription::local::SpeechModelWorkerState worker_;
  std::optional<records::SpaceShortfall> no_space_;  // touched only inside worker_.update
  std::optional<records::DownloadFailure> failure_;  // likewise: why the last download failed
};

// The worker's record as the front end reads it (no space shortfall, no failure).
SpeechModelStatus speech_model_record(const transcription::local::SpeechModelStatus& status);

// Body of speech_model_state: recomputed from the disk only while no
// download runs; an unresolvable folder counts as not installed.
SpeechModelStatus speech_model_status(const AppHandle& app, SpeechModel& model);

// Body of speech_model_download: nothing when the model is here or a
// download runs; a disk without room for the whole model and 50 MiB sets
// "nospace" and emits it; otherwise starts the detached "speech-model"
// thread. Errors: the folder's text, or the thread's when it cannot start.
Result<void> start_speech_model_download(const AppHandle& app, const std::shared_ptr<SpeechModel>& model);

// Body of speech_model_cancel.
inline void speech_model_cancel(SpeechModel& model) { model.request_cancel(); }

}  // namespace bv::retrieval

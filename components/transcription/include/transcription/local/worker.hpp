#pragma once
// The speech model download as the front end sees it: the status record with
// its two byte counts under one lock, the busy and cancel flags, and the
// worker step that the application's "speech-model" thread runs.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

#include "base/clock.hpp"
#include "transcription/error.hpp"
#include "transcription/local/catalogue.hpp"

namespace bv::transcription::local {

enum class SpeechModelState : std::uint8_t { Missing = 0, Downloading = 1, Ready = 2, Failed = 3, NoSpace = 4 };
// "missing", "downloading", "ready", "failed", "nospace".
std::string_view speech_model_state_name(SpeechModelState state);

struct SpeechModelStatus {
  SpeechModelState status = SpeechModelState::Missing;
  std::uint64_t size_bytes = kSpeechModelTotalBytes;
  std::uint64_t done_bytes = 0;

  bool operator==(const SpeechModelStatus&) const = default;
};

// Held by the application's speech model object; nothing else keeps a copy.
class SpeechModelWorkerState {
 public:
  explicit SpeechModelWorkerState(std::uint64_t size_bytes = kSpeechModelTotalBytes);

  SpeechModelStatus snapshot() const;
  // Changes the record under the lock and gives the snapshot taken there.
  SpeechModelStatus update(const std::function<void(SpeechModelStatus&)>& change);

  std::atomic<bool> busy{false};    // set by the starter before the thread runs, cleared by the step
  std::atomic<bool> cancel{false};  // set by the cancel command, read by the step's cancel test

 private:
  mutable std::mutex mutex_;
  SpeechModelStatus status_;
};

// One download: runs ensure with the progress and cancel it is given.
using SpeechModelJob = std::function<TranscriptionResult<void>(const ProgressFn&, const CancelFn&)>;
using SpeechModelEmitter = std::function<void(const SpeechModelStatus&)>;

// Emits downloading at 0, progress at most every 100 ms, then ready, missing
// (cancelled) or failed; writes "[SM-01] <error>" for a failure other than a
// cancel when diagnostics are on. Clears the busy flag and gives its
// previous value. The lock is never held while emitting or downloading.
bool speech_model_worker_step(SpeechModelWorkerState& state, const SpeechModelJob& job,
                              const SpeechModelEmitter& emit, const Clock& clock = system_clock());

}  // namespace bv::transcription::local

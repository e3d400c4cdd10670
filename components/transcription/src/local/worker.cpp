/*
 * Runs one speech model download job and publishes its course as status snapshots. Changes to the
 * status go through update, which works under the mutex and returns a copy; the step hands that
 * copy to the emitter after the lock is released, so an emitter may call snapshot. A step sends
 * Downloading, then spaced progress, then the outcome, and clears busy last.
 */
#include "transcription/local/worker.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "base/diagnostics.hpp"

namespace bv::transcription::local {

namespace {
constexpr std::chrono::milliseconds kEmitInterval{100};
}

std::string_view speech_model_state_name(SpeechModelState state) {
  switch (state) {
    case SpeechModelState::Missing:
      return "missing";
    case SpeechModelState::Downloading:
      return "downloading";
    case SpeechModelState::Ready:
      return "ready";
    case SpeechModelState::Failed:
      return "failed";
    case SpeechModelState::NoSpace:
      return "nospace";
  }
  return "missing";
}

SpeechModelWorkerState::SpeechModelWorkerState(std::uint64_t size_bytes) { status_.size_bytes = size_bytes; }

SpeechModelStatus SpeechModelWorkerState::snapshot() const {
  std::lock_guard lock(mutex_);
  return status_;
}

SpeechModelStatus SpeechModelWorkerState::update(const std::function<void(SpeechModelStatus&)>& change) {
  std::lock_guard lock(mutex_);
  change(status_);
  return status_;
}

bool speech_model_worker_step(SpeechModelWorkerState& state, const SpeechModelJob& job, const SpeechModelEmitter& emit,
                              const Clock& clock) {
  auto send = [&](const SpeechModelStatus& s) {
    if (emit) emit(s);
  };
  send(state.update([](SpeechModelStatus& s) {
    s.status = SpeechModelState::Downloading;
    s.done_bytes = 0;
  }));

  // Set one interval back so the first progress report is sent at once: at 1000 ms the mark is 900
  // ms, and a gap of 100 is not below 100.
  Instant last_emit = clock.now() - kEmitInterval;
  const ProgressFn progress = [&](std::uint64_t done, std::uint64_t) {
    const Instant now = clock.now();
    if (now - last_emit < kEmitInterval) return;
    last_emit = now;
    // The clamp keeps the done count from passing the stated size if the job reports more.
    send(state.update([done](SpeechModelStatus& s) { s.done_bytes = std::min(done, s.size_bytes); }));
  };
  const CancelFn cancelled = [&state] { return state.cancel.load(); };

  TranscriptionResult<void> outcome =
      job ? job(progress, cancelled) : TranscriptionResult<void>(std::unexpected(TranscriptionError::model_fetch(
                                           "no download job was given")));
  send(state.update([&outcome](SpeechModelStatus& s) {
    if (outcome) {
      s.status = SpeechModelState::Ready;
      s.done_bytes = s.size_bytes;
    } else if (outcome.error().kind() == TranscriptionError::Kind::DownloadCancelled) {
      s.status = SpeechModelState::Missing;
      s.done_bytes = 0;
    } else {
      // The done count stays at the last progress sent; only a cancel sets it back to zero.
      s.status = SpeechModelState::Failed;
    }
  }));
  if (!outcome && outcome.error().kind() != TranscriptionError::Kind::DownloadCancelled && diagnostics_enabled()) {
    const std::string line = "[SM-01] " + outcome.error().message() + "\n";
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  }
  // Cleared after the last status has gone out; the result tells whether busy was still set.
  return state.busy.exchange(false);
}

}  // namespace bv::transcription::local

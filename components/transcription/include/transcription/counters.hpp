#pragma once
// Shared counters of a session: seconds of audio taken, and the decode-queue
// sample counts the live statistics read.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "transcription/audio.hpp"
#include "transcription/timing.hpp"

namespace bv::transcription {

// Seconds of audio, shared between a session and its worker threads
// (std::shared_ptr; freed with the last holder). A plain mutex guards it: no
// code that can throw runs while it is held, so it can never be left poisoned.
class AudioSecondsCounter {
 public:
  // Adds samples ÷ 16000.0 seconds.
  void add_samples(std::uint64_t samples) {
    std::lock_guard l(mutex_);
    seconds_ += static_cast<double>(samples) / static_cast<double>(kSampleRate);
  }
  double seconds() const {
    std::lock_guard l(mutex_);
    return seconds_;
  }

 private:
  mutable std::mutex mutex_;
  double seconds_ = 0.0;
};

using SharedAudioSeconds = std::shared_ptr<AudioSecondsCounter>;

// Made by the live session, fed by the on-device decode queues and read by the
// live statistics. Each count is one atomic word: no lock.
struct DecodeQueueStats {
  std::array<std::atomic<std::uint64_t>, kSourceCount> queued_samples{};  // by source index
  std::atomic<std::uint64_t> dropped_samples{0};

  // The duration of the larger of the two queued counts.
  Micros backlog_duration() const {
    const std::uint64_t mic = queued_samples[source_index(AudioSource::Mic)].load(std::memory_order_relaxed);
    const std::uint64_t loop = queued_samples[source_index(AudioSource::Loopback)].load(std::memory_order_relaxed);
    return samples_duration(mic > loop ? mic : loop);
  }
  Micros dropped_duration() const { return samples_duration(dropped_samples.load(std::memory_order_relaxed)); }
};

}  // namespace bv::transcription

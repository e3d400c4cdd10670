#pragma once
// The recent audio of each source, kept so that a newly opened tier hears what
// the failed one may have missed. A plain value owned by one thread: no lock,
// never fails or blocks.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "transcription/audio.hpp"
#include "transcription/pre_roll.hpp"

namespace bv::transcription {

class ReplayBuffer {
 public:
  // Each source keeps the newest window_us of its chunks.
  explicit ReplayBuffer(std::uint64_t window_us);

  // Copies the chunk into its source's window (an entry is added the first
  // time a source appears); the oldest audio beyond the window goes.
  void push(AudioSource source, std::span<const float> samples, std::int64_t captured_at_us);

  // Drops the source's entry and its audio; the other sources keep theirs.
  void forget_source(AudioSource source);

  // Every source's audio and entry.
  void clear() { entries_.clear(); }

  // Takes every chunk, entry by entry and oldest first within an entry, then
  // orders them by captured_at_us with equal stamps kept in that order (a
  // stable sort). The buffer is left empty.
  std::vector<std::pair<AudioSource, AudioChunk>> drain_sorted();

  std::uint64_t window_us() const { return window_us_; }
  // Samples held for the source; 0 when it has no entry.
  std::uint64_t held_samples(AudioSource source) const;
  bool empty() const { return entries_.empty(); }

 private:
  std::uint64_t window_us_;
  std::vector<std::pair<AudioSource, PreRoll>> entries_;  // in the order the sources first appeared
};

}  // namespace bv::transcription

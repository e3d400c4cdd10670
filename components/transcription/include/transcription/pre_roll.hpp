#pragma once
// The most recent audio of one source, bounded by a duration, so the start of
// speech is not lost while audio is held back (the live cleaning thread keeps
// 0.5 s while nobody speaks; the failover keeps one per source as its replay
// window). A plain value: one owner, no lock, never fails or blocks.
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "transcription/audio.hpp"

namespace bv::transcription {

class PreRoll {
 public:
  // The window in samples is window_us × 16000 ÷ 1,000,000 (truncated): 0.5 s
  // keeps 8000 samples. A window whose sample count would not fit a signed
  // 64-bit number is clamped to the largest one that does.
  explicit PreRoll(std::uint64_t window_us);

  // Copies the samples into a new chunk stamped captured_at_us (its first
  // sample), then trims from the oldest end until at most the window is
  // held: whole chunks go while they fit in the excess, and the chunk that
  // straddles the limit is cut in place, its stamp moved on by the dropped
  // part (62.5 µs a sample, truncated). An empty push adds an empty chunk that
  // a later trim discards.
  void push(std::span<const float> samples, std::int64_t captured_at_us);

  // Every held chunk, oldest first; the buffer is left empty with its window.
  std::vector<AudioChunk> drain();

  std::uint64_t window_us() const { return window_us_; }
  std::uint64_t limit_samples() const { return limit_samples_; }
  std::uint64_t total_samples() const { return total_samples_; }
  const std::deque<AudioChunk>& chunks() const { return chunks_; }

 private:
  void trim();

  std::deque<AudioChunk> chunks_;  // oldest first
  std::uint64_t total_samples_ = 0;  // always the sum of the chunks' sizes
  std::uint64_t window_us_;
  std::uint64_t limit_samples_;
};

}  // namespace bv::transcription

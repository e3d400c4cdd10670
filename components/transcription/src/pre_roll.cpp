/*
 * Keeps the most recent stretch of audio, up to a fixed number of samples, until drain hands it
 * over. Each push appends a chunk and then trims from the oldest end. The running total must equal
 * the sum of the chunk sizes, as trimming relies on it.
 */
#include "transcription/pre_roll.hpp"

#include <algorithm>
#include <limits>

#include "base/panic.hpp"
#include "transcription/timing.hpp"

namespace bv::transcription {
namespace {

std::uint64_t window_samples(std::uint64_t window_us) {
  // Signed 64-bit arithmetic as the window is specified; a window whose
  // product would overflow is clamped first.
  constexpr std::int64_t kRate = static_cast<std::int64_t>(kSampleRate);
  constexpr std::int64_t kMaxWindow = std::numeric_limits<std::int64_t>::max() / kRate;
  const std::int64_t us =
      window_us > static_cast<std::uint64_t>(kMaxWindow) ? kMaxWindow : static_cast<std::int64_t>(window_us);
  // Multiplying before dividing keeps windows shorter than a second from becoming zero; the clamp
  // above keeps the product in range.
  return static_cast<std::uint64_t>(us * kRate / static_cast<std::int64_t>(kMicrosPerSecond));
}

}  // namespace

PreRoll::PreRoll(std::uint64_t window_us) : window_us_(window_us), limit_samples_(window_samples(window_us)) {}

void PreRoll::push(std::span<const float> samples, std::int64_t captured_at_us) {
  chunks_.push_back(AudioChunk{std::vector<float>(samples.begin(), samples.end()), captured_at_us});
  total_samples_ += samples.size();
  trim();
}

void PreRoll::trim() {
  while (total_samples_ > limit_samples_) {
    // With a limit of 100 and chunks of 60 and 80, the excess is 40, so the older chunk loses its
    // first 40 samples and keeps 20.
    const std::uint64_t excess = total_samples_ - limit_samples_;
    if (chunks_.empty()) bv::panic("samples > 0 means a chunk");
    AudioChunk& oldest = chunks_.front();
    const std::uint64_t held = oldest.samples.size();
    // A chunk exactly as large as the excess goes whole, so no emptied chunk is left behind.
    if (held <= excess) {
      total_samples_ -= held;
      chunks_.pop_front();
      continue;
    }
    oldest.samples.erase(oldest.samples.begin(), oldest.samples.begin() + static_cast<std::ptrdiff_t>(excess));
    // The capture time moves on by the length removed, so it still belongs to the chunk's first
    // remaining sample.
    oldest.captured_at_us = saturating_advance(oldest.captured_at_us, samples_duration(excess).count());
    total_samples_ -= excess;
    return;
  }
}

std::vector<AudioChunk> PreRoll::drain() {
  std::vector<AudioChunk> out(std::make_move_iterator(chunks_.begin()), std::make_move_iterator(chunks_.end()));
  chunks_.clear();
  total_samples_ = 0;
  return out;
}

}  // namespace bv::transcription

#include "audio-capture/jitter.hpp"

namespace bv::audio_capture {

JitterStats::JitterStats(std::uint64_t expected_interval_us, const Clock& clock)
    : clock_(clock), expected_interval_us_(expected_interval_us) {}

void JitterStats::record() {
  const Instant now = clock_.now();
  std::lock_guard lock(mutex_);
  if (last_callback_) {
    const auto elapsed = now - *last_callback_;
    const std::uint64_t interval =
        elapsed.count() < 0
            ? 0
            : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
    const std::uint64_t deviation =
        interval > expected_interval_us_ ? interval - expected_interval_us_ : expected_interval_us_ - interval;
    std::uint64_t seen = max_deviation_.load(std::memory_order_relaxed);
    while (deviation > seen && !max_deviation_.compare_exchange_weak(seen, deviation, std::memory_order_relaxed)) {
    }
    intervals_.fetch_add(1, std::memory_order_relaxed);
  }
  last_callback_ = now;
}

}  // namespace bv::audio_capture

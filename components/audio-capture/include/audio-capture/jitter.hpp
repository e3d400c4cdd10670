#pragma once
// How regularly the data callbacks arrive: the largest deviation of an
// interval between callbacks from the expected interval, and the count.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/clock.hpp"

namespace bv::audio_capture {

class JitterStats {
 public:
  // The clock must outlive the record; the system clock by default.
  explicit JitterStats(std::uint64_t expected_interval_us, const Clock& clock = system_clock());

  // Called by the data callback once per block. Takes only its own short lock.
  void record();
  std::uint64_t max_deviation_us() const { return max_deviation_.load(std::memory_order_relaxed); }
  std::uint64_t callback_count() const { return intervals_.load(std::memory_order_relaxed); }
  std::uint64_t expected_interval_us() const { return expected_interval_us_; }

 private:
  const Clock& clock_;
  std::mutex mutex_;
  std::optional<Instant> last_callback_;  // under mutex_
  std::uint64_t expected_interval_us_;
  std::atomic<std::uint64_t> max_deviation_{0};
  std::atomic<std::uint64_t> intervals_{0};
};

}  // namespace bv::audio_capture

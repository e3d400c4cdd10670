#pragma once
// Waits for the capture tests that run real devices: on the workers' own
// ticks and on what a ring has gathered, never on a fixed stretch of wall
// time, so a slow machine only makes them wait longer.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "base/clock.hpp"

namespace bv::audio_capture::testing {

// The capture workers' sleeper: it really sleeps, and counts each thread's
// finished ticks, so a test can wait until every worker has run whole ticks
// after something happened (a worker notes its status once per tick).
class TickCounter final : public Sleeper {
 public:
  void sleep_for(std::chrono::nanoseconds d) override {
    system_sleeper().sleep_for(d);
    std::lock_guard lock(mutex_);
    ++ticks_[std::this_thread::get_id()];
    changed_.notify_all();
  }

  // True once `workers` threads have each finished `ticks` ticks after this
  // call. A tick that ends after the call may have begun before it, so two
  // are needed for one whole tick.
  bool wait_for_ticks(std::size_t workers, std::uint64_t ticks, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const std::map<std::thread::id, std::uint64_t> start = ticks_;
    return changed_.wait_for(lock, limit, [&] {
      std::size_t done = 0;
      for (const auto& [id, count] : ticks_) {
        const auto it = start.find(id);
        if (count - (it == start.end() ? 0 : it->second) >= ticks) ++done;
      }
      return done >= workers;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::thread::id, std::uint64_t> ticks_;
};

// Reads (each read drains) after ever longer pauses until one read holds
// more than `more_than` samples; that read's count, or 0 at the deadline.
// However slowly the sound server delivers, some pause is long enough.
template <class ReadSamples>
std::uint64_t read_once_more_than(ReadSamples read_samples, std::uint64_t more_than,
                                  std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(pause);
    const std::uint64_t got = read_samples();
    if (got > more_than) return got;
    pause = std::min(pause * 2, std::chrono::milliseconds(4000));
  }
  return 0;
}

}  // namespace bv::audio_capture::testing

#include "base/clock.hpp"

#include <time.h>

#include <thread>

namespace bv {

void SystemSleeper::sleep_for(std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }

Clock& system_clock() {
  static SystemClock c;
  return c;
}

Instant ThreadCpuClock::now() const {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return Instant{} + std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

Clock& thread_cpu_clock() {
  static ThreadCpuClock c;
  return c;
}

Sleeper& system_sleeper() {
  static SystemSleeper s;
  return s;
}

// Starts at a fixed, recognisable point so tests read the same on every run.
ManualClock::ManualClock()
    : mono_(Instant(std::chrono::hours(1))), wall_(WallTime(std::chrono::seconds(1'700'000'000))) {}

Instant ManualClock::now() const {
  std::lock_guard l(mutex_);
  return mono_;
}

WallTime ManualClock::wall_now() const {
  std::lock_guard l(mutex_);
  return wall_;
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard l(mutex_);
  mono_ += d;
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
}

void ManualClock::set_wall(WallTime t) {
  std::lock_guard l(mutex_);
  wall_ = t;
}

}  // namespace bv

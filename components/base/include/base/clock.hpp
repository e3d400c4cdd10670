#pragma once
// Code that waits, times out or samples takes a Clock and a Sleeper, so tests
// drive time by hand instead of sleeping.
#include <chrono>
#include <mutex>

namespace bv {

using Instant = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;       // monotonic
  virtual WallTime wall_now() const = 0;  // calendar time
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
};

class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
};

class SystemSleeper final : public Sleeper {
 public:
  void sleep_for(std::chrono::nanoseconds d) override;
};

// The calling thread's CPU time as its monotonic clock: a bound on the work
// one thread does, which a busy machine's other threads cannot use up. Read
// it only on the thread whose work it bounds.
class ThreadCpuClock final : public Clock {
 public:
  Instant now() const override;
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
};

// The process's real clock and sleeper.
Clock& system_clock();
Clock& thread_cpu_clock();
Sleeper& system_sleeper();

// A clock that moves only when told; as a Sleeper, sleeping advances it.
class ManualClock final : public Clock, public Sleeper {
 public:
  ManualClock();
  Instant now() const override;
  WallTime wall_now() const override;
  void advance(std::chrono::nanoseconds d);
  void set_wall(WallTime t);
  void sleep_for(std::chrono::nanoseconds d) override { advance(d); }

 private:
  mutable std::mutex mutex_;
  Instant mono_;
  WallTime wall_;
};

}  // namespace bv

#pragma once
// Capture workers that were told to end, joined on a thread of their own: a
// worker may be inside a sound server's deadline (a connect, a device list),
// and the end of a capture or a sound check runs on the window's loop, which
// must not wait for it. The workers are joined in the order they were
// retired, by a thread that runs only while some wait; the destructor waits
// for every one.
//
// A device that takes one opener (an ALSA hw device) is free only once the
// worker that held it has closed its stream, so a new worker's first open
// waits, on its own thread, until none of the workers retired before it
// holds a stream (a hand-over), at most kHandOverDeadline: a worker held for
// good beside a hung sound server holds no new one for good, and one held
// inside a look for a device holds no stream and delays nobody.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio-capture/capture.hpp"

namespace bv::live {

class RetiredCaptures {
 public:
  static constexpr std::chrono::milliseconds kHandOverDeadline{3000};

  // The workers retired so far by one owner and not yet joined; wait()
  // returns once none of them holds a stream, the waiting worker is told to
  // stop, or the deadline passed.
  class Ticket {
   public:
    void wait(const std::atomic<bool>& stop_requested, std::chrono::steady_clock::time_point deadline) const;
    // Whether one of them holds a stream now.
    bool holding() const;

   private:
    friend class RetiredCaptures;
    struct Counts;
    std::shared_ptr<Counts> counts_;
    std::vector<std::shared_ptr<const std::atomic<bool>>> holding_;
  };

  RetiredCaptures();
  ~RetiredCaptures();
  RetiredCaptures(const RetiredCaptures&) = delete;
  RetiredCaptures& operator=(const RetiredCaptures&) = delete;

  // Tells each worker to end and returns at once; they are joined later, or
  // here when no thread can be made to join them.
  void retire(std::vector<audio_capture::CaptureHandle> handles) noexcept;
  // Whether every retired worker has been joined.
  bool idle();
  // Waits up to `timeout` until every retired worker has been joined; true
  // when they are.
  bool wait_idle(std::chrono::milliseconds timeout);
  // For the workers about to start: the ones retired until now.
  Ticket ticket() const;

 private:
  void run();
  void join_all(std::unique_lock<std::mutex>& lock);

  std::shared_ptr<Ticket::Counts> counts_;
  std::mutex mutex_;
  std::deque<audio_capture::CaptureHandle> queue_;  // under mutex_
  bool joining_ = false;                            // under mutex_: the joiner runs
  std::thread joiner_;                              // under mutex_
};

// The first-open wait of workers started after the tickets' owners retired
// theirs: all of them, within one hand-over deadline from the first open.
audio_capture::BeforeFirstOpen hand_over(std::vector<RetiredCaptures::Ticket> tickets);

}  // namespace bv::live

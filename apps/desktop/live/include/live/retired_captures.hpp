#pragma once
// Capture workers that were told to end, joined on a thread of their own: a
// worker may be inside a sound server's deadline (a connect, a device list),
// and the end of a capture or a sound check runs on the window's loop, which
// must not wait for it. The workers are joined in the order they were
// retired, by a thread that runs only while some wait; the destructor waits
// for every one.
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "audio-capture/capture.hpp"

namespace bv::live {

class RetiredCaptures {
 public:
  RetiredCaptures() = default;
  ~RetiredCaptures();
  RetiredCaptures(const RetiredCaptures&) = delete;
  RetiredCaptures& operator=(const RetiredCaptures&) = delete;

  // Tells each worker to end and returns at once; they are joined later.
  void retire(std::vector<audio_capture::CaptureHandle> handles);
  // Whether every retired worker has been joined.
  bool idle();

 private:
  void run();

  std::mutex mutex_;
  std::deque<audio_capture::CaptureHandle> queue_;  // under mutex_
  bool joining_ = false;                            // under mutex_: the joiner runs
  std::thread joiner_;                              // under mutex_
};

}  // namespace bv::live

#pragma once
// Capture workers that were told to end, joined on a thread of their own: a
// worker may be inside a sound server's deadline (a connect, a device list),
// and the end of a capture or a sound check runs on the window's loop, which
// must not wait for it. The workers are joined in the order they were
// retired; the destructor waits for every one.
#include <condition_variable>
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
  std::condition_variable wake_;
  std::deque<audio_capture::CaptureHandle> queue_;  // under mutex_
  std::size_t joining_ = 0;                         // under mutex_
  bool closing_ = false;                            // under mutex_
  std::thread joiner_;                              // started at the first retire, under mutex_
};

}  // namespace bv::live

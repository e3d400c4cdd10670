#pragma once
// A call a test holds where it is, as a drive that stopped answering holds a
// stat: every caller of pass() waits there until the test opens it. Share it
// by shared_ptr with whatever makes the call, so that a thread still inside
// when the test has moved on touches only the call itself.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace bv::testing {

class HeldCall {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    ++inside_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --inside_;
    changed_.notify_all();
  }

  // Whether a caller was held within the limit.
  bool wait_held(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return inside_ > 0; });
  }

  // Lets every caller through, now and later; whether those inside left
  // within the limit.
  bool open(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    open_ = true;
    changed_.notify_all();
    return changed_.wait_for(lock, limit, [&] { return inside_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int inside_ = 0;
  bool open_ = false;
};

}  // namespace bv::testing

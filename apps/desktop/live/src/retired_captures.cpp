#include "live/retired_captures.hpp"

#include <utility>

namespace bv::live {

RetiredCaptures::~RetiredCaptures() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_all();
  if (joiner_.joinable()) joiner_.join();
}

void RetiredCaptures::retire(std::vector<audio_capture::CaptureHandle> handles) {
  if (handles.empty()) return;
  // Every worker hears of its end before any is joined: each may be inside
  // an open that waits out a silent sound server's deadline.
  for (const auto& h : handles) h.request_stop();
  {
    std::lock_guard lock(mutex_);
    for (auto& h : handles) queue_.push_back(std::move(h));
    if (!joiner_.joinable()) joiner_ = std::thread([this] { run(); });
  }
  wake_.notify_all();
}

bool RetiredCaptures::idle() {
  std::lock_guard lock(mutex_);
  return queue_.empty() && joining_ == 0;
}

void RetiredCaptures::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) return;  // closing, with every worker joined
    audio_capture::CaptureHandle handle = std::move(queue_.front());
    queue_.pop_front();
    ++joining_;
    lock.unlock();
    audio_capture::CaptureHandle::stop(std::move(handle));
    lock.lock();
    --joining_;
  }
}

}  // namespace bv::live

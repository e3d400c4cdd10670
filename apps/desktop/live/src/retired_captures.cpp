#include "live/retired_captures.hpp"

#include <utility>

namespace bv::live {

RetiredCaptures::~RetiredCaptures() {
  // The joiner ends once it has joined every worker retired; nothing is
  // retired any more, and the joiner never touches its own thread object.
  if (joiner_.joinable()) joiner_.join();
}

void RetiredCaptures::retire(std::vector<audio_capture::CaptureHandle> handles) {
  if (handles.empty()) return;
  // Every worker hears of its end before any is joined: each may be inside
  // an open that waits out a silent sound server's deadline.
  for (const auto& h : handles) h.request_stop();
  std::lock_guard lock(mutex_);
  for (auto& h : handles) queue_.push_back(std::move(h));
  if (joining_) return;
  // The joiner of an earlier end has joined its workers and is returning.
  if (joiner_.joinable()) joiner_.join();
  joining_ = true;
  joiner_ = std::thread([this] { run(); });
}

bool RetiredCaptures::idle() {
  std::lock_guard lock(mutex_);
  return !joining_;
}

void RetiredCaptures::run() {
  std::unique_lock lock(mutex_);
  while (!queue_.empty()) {
    audio_capture::CaptureHandle handle = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    audio_capture::CaptureHandle::stop(std::move(handle));
    lock.lock();
  }
  // No thread is kept while nothing waits to be joined.
  joining_ = false;
}

}  // namespace bv::live

#include "transcription/session_thread.hpp"

#include <system_error>
#include <utility>

#include "base/panic.hpp"

namespace bv::transcription {

SessionThread& SessionThread::operator=(SessionThread&& other) noexcept {
  if (this != &other) {
    if (thread_.joinable()) thread_.detach();
    thread_ = std::move(other.thread_);
    running_ = std::move(other.running_);
  }
  return *this;
}

SessionThread::~SessionThread() {
  if (thread_.joinable()) thread_.detach();
}

SessionThread SessionThread::spawn(std::string unit, std::function<void()> body) {
  SessionThread out;
  out.running_ = std::make_shared<std::atomic<bool>>(true);
  try {
    out.thread_ = std::thread([unit = std::move(unit), body = std::move(body), running = out.running_]() mutable {
      (void)bv::catch_panic(unit, body);
      // What the body captured (channel ends, counters) is released before the
      // thread reads as ended, so an owner that sees it ended sees it let go.
      body = nullptr;
      running->store(false, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    bv::panic("failed to spawn thread");
  }
  return out;
}

void SessionThread::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace bv::transcription

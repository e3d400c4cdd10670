#pragma once
// The threads of a session: plain unnamed threads with the default stack,
// whose bodies run inside base's panic boundary, so an exception ends only
// that thread (it is recorded as a crash report) and the owner simply sees a
// thread that ended.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace bv::transcription {

class SessionThread {
 public:
  SessionThread() = default;
  SessionThread(SessionThread&&) noexcept = default;
  SessionThread& operator=(SessionThread&& other) noexcept;
  SessionThread(const SessionThread&) = delete;
  SessionThread& operator=(const SessionThread&) = delete;
  // A thread still attached is detached, not joined: a session dropped
  // without finish leaves its threads to end by themselves. Bodies therefore
  // hold shared ownership of everything they touch.
  ~SessionThread();

  // Starts body; `unit` names it in crash reports only. A thread that cannot
  // be created raises the panic "failed to spawn thread".
  static SessionThread spawn(std::string unit, std::function<void()> body);

  // Waits for the thread to end. Does nothing for an empty handle or when
  // called on the thread itself.
  void join();
  bool joinable() const { return thread_.joinable(); }
  // False once the body has returned or ended by a panic.
  bool running() const { return running_ && running_->load(std::memory_order_acquire); }

 private:
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> running_;
};

}  // namespace bv::transcription

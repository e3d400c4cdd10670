#pragma once
// A small multi-producer, single-consumer channel (mutex + condition variable).
// The receiver sees Disconnected only after every sender is gone and every
// queued item has been taken.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace bv {

enum class RecvError { Empty, Timeout, Disconnected };

namespace detail {
template <typename T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <typename T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    std::lock_guard l(state_->mutex);
    ++state_->senders;
  }
  Sender(const Sender& other) : Sender(other.state_) {}
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Fails (handing the value back) when the receiver is gone.
  std::expected<void, T> send(T value) const {
    {
      std::lock_guard l(state_->mutex);
      if (!state_->receiver_alive) return std::unexpected(std::move(value));
      state_->items.push_back(std::move(value));
    }
    state_->ready.notify_one();
    return {};
  }

  bool receiver_alive() const {
    std::lock_guard l(state_->mutex);
    return state_->receiver_alive;
  }

 private:
  void release() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard l(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->ready.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!state_) return;
    std::lock_guard l(state_->mutex);
    state_->receiver_alive = false;
    state_->items.clear();
  }

  std::expected<T, RecvError> try_recv() {
    std::lock_guard l(state_->mutex);
    return take_locked(RecvError::Empty);
  }

  std::expected<T, RecvError> recv_timeout(std::chrono::nanoseconds timeout) {
    std::unique_lock l(state_->mutex);
    state_->ready.wait_for(l, timeout, [&] { return !state_->items.empty() || state_->senders == 0; });
    return take_locked(RecvError::Timeout);
  }

  // Blocks until an item arrives or every sender is gone.
  std::expected<T, RecvError> recv() {
    std::unique_lock l(state_->mutex);
    state_->ready.wait(l, [&] { return !state_->items.empty() || state_->senders == 0; });
    return take_locked(RecvError::Disconnected);
  }

 private:
  std::expected<T, RecvError> take_locked(RecvError when_empty) {
    if (!state_->items.empty()) {
      T v = std::move(state_->items.front());
      state_->items.pop_front();
      return v;
    }
    if (state_->senders == 0) return std::unexpected(RecvError::Disconnected);
    return std::unexpected(when_empty);
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace bv

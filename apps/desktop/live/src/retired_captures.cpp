#include "live/retired_captures.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace bv::live {

// Counts that outlive their owner: a worker waiting on a ticket may run on
// after the owner of the workers it waits for is gone.
struct RetiredCaptures::Ticket::Counts {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t retired = 0;  // under mutex
  std::uint64_t joined = 0;   // under mutex; workers are joined in the order retired
  // Whether each worker retired and not yet joined holds a stream, in the
  // order retired; under mutex.
  std::deque<std::shared_ptr<const std::atomic<bool>>> holding;
};

bool RetiredCaptures::Ticket::holding() const {
  return std::ranges::any_of(holding_, [](const auto& h) { return h->load(); });
}

void RetiredCaptures::Ticket::wait(const std::atomic<bool>& stop_requested,
                                   std::chrono::steady_clock::time_point deadline) const {
  if (!counts_) return;
  std::unique_lock lock(counts_->mutex);
  // A stop is a flag, not a notice, and a worker lets its stream go without
  // a notice: both are looked at every tick.
  constexpr auto kTick = std::chrono::milliseconds(50);
  while (holding() && !stop_requested.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    counts_->changed.wait_until(lock, std::min(deadline, now + kTick));
  }
}

RetiredCaptures::RetiredCaptures() : counts_(std::make_shared<Ticket::Counts>()) {}

RetiredCaptures::~RetiredCaptures() {
  // The joiner ends once it has joined every worker retired; nothing is
  // retired any more, and the joiner never touches its own thread object.
  if (joiner_.joinable()) joiner_.join();
}

void RetiredCaptures::retire(std::vector<audio_capture::CaptureHandle> handles) noexcept {
  if (handles.empty()) return;
  // Every worker hears of its end before any is joined: each may be inside
  // an open that waits out a silent sound server's deadline.
  for (const auto& h : handles) h.request_stop();
  std::unique_lock lock(mutex_);
  {
    std::lock_guard counts(counts_->mutex);
    counts_->retired += handles.size();
    for (const auto& h : handles) counts_->holding.push_back(h.holds_stream());
  }
  for (auto& h : handles) queue_.push_back(std::move(h));
  if (joining_) return;
  // The joiner of an earlier end has joined its workers and is returning.
  if (joiner_.joinable()) joiner_.join();
  try {
    joiner_ = std::thread([this] { run(); });
    joining_ = true;
  } catch (const std::system_error&) {
    // No thread to join them on: they are joined here, as before there was one.
    join_all(lock);
  }
}

bool RetiredCaptures::idle() {
  std::lock_guard lock(mutex_);
  return !joining_ && queue_.empty();
}

bool RetiredCaptures::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(counts_->mutex);
  return counts_->changed.wait_for(lock, timeout, [&] { return counts_->joined >= counts_->retired; });
}

RetiredCaptures::Ticket RetiredCaptures::ticket() const {
  Ticket out;
  out.counts_ = counts_;
  std::lock_guard lock(counts_->mutex);
  out.holding_.assign(counts_->holding.begin(), counts_->holding.end());
  return out;
}

void RetiredCaptures::join_all(std::unique_lock<std::mutex>& lock) {
  while (!queue_.empty()) {
    audio_capture::CaptureHandle handle = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    audio_capture::CaptureHandle::stop(std::move(handle));
    {
      std::lock_guard counts(counts_->mutex);
      ++counts_->joined;
      counts_->holding.pop_front();
    }
    counts_->changed.notify_all();
    lock.lock();
  }
}

void RetiredCaptures::run() {
  std::unique_lock lock(mutex_);
  join_all(lock);
  // No thread is kept while nothing waits to be joined.
  joining_ = false;
}

audio_capture::BeforeFirstOpen hand_over(std::vector<RetiredCaptures::Ticket> tickets) {
  return [tickets = std::move(tickets)](const std::atomic<bool>& stop_requested) {
    const auto deadline = std::chrono::steady_clock::now() + RetiredCaptures::kHandOverDeadline;
    for (const auto& t : tickets) t.wait(stop_requested, deadline);
  };
}

}  // namespace bv::live

/*
 * Passes decode work to a worker in push order, with audio, hotword changes and utterance ends
 * sharing one deque under one mutex. Given a sample budget, an audio push makes room by dropping
 * the oldest audio; without one, it waits while the deque is full. The pending count covers audio
 * items and has to change under the same lock as the deque. After close() pushes are refused and
 * pop() returns nothing, which ends the worker's loop.
 */
#include "transcription/local/queue.hpp"

#include <limits>
#include <utility>

#include "transcription/timing.hpp"

namespace bv::transcription::local {

DecodeQueue::DecodeQueue(AudioSource source, std::optional<std::uint64_t> budget_samples,
                         std::shared_ptr<DecodeQueueStats> stats)
    : source_(source),
      has_budget_(budget_samples.has_value()),
      budget_samples_(budget_samples.value_or(0)),
      stats_(stats ? std::move(stats) : std::make_shared<DecodeQueueStats>()) {}

// A limit under one microsecond also gives 0, which is still a budget and not the waiting mode.
// The 128-bit product keeps a long limit from overflowing before the division. At 16000 samples a
// second, 1.5 s would give 1500000 * 16000 / 1000000 = 24000.
std::uint64_t DecodeQueue::budget_samples_for(std::chrono::nanoseconds limit) {
  if (limit.count() <= 0) return 0;
  const auto micros = static_cast<unsigned __int128>(limit.count() / 1000);
  const unsigned __int128 samples = micros * kSampleRate / kMicrosPerSecond;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return samples > kMax ? kMax : static_cast<std::uint64_t>(samples);
}

void DecodeQueue::publish_locked() {
  stats_->queued_samples[source_index(source_)].store(pending_samples_, std::memory_order_relaxed);
}

bool DecodeQueue::push_audio(std::vector<float> samples, std::int64_t captured_at_us) {
  const std::uint64_t n = samples.size();
  {
    std::unique_lock lock(mutex_);
    // Trimming goes down to half the budget, so a slow worker does not cause a drop on each push.
    // With a budget of 1000, 900 pending and 200 arriving, audio goes until at most 300 is left. A
    // chunk larger than the budget is still queued whole.
    if (has_budget_ && pending_samples_ + n > budget_samples_) {
      const std::uint64_t half = budget_samples_ / 2;
      // Hotword items stay where they are; the scan resumes where the last
      // removal left it, as everything before that is a hotword item.
      std::size_t at = 0;
      while (at < items_.size()) {
        auto* audio = std::get_if<DecodeItem::Audio>(&items_[at].payload);
        if (audio == nullptr) {
          ++at;
          continue;
        }
        const std::uint64_t dropped = audio->samples.size();
        items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(at));
        pending_samples_ -= dropped;
        stats_->dropped_samples.fetch_add(dropped, std::memory_order_relaxed);
        overflowed_ = true;
        if (pending_samples_ + n <= half) break;
      }
    }
    if (!has_budget_) {
      // A close has to end this wait too, or a blocked pusher would hang; closed_ is therefore
      // tested again below.
      not_full_.wait(lock, [&] { return closed_ || items_.size() < kWaitingModeItems; });
    }
    if (closed_) return true;
    pending_samples_ += n;
    items_.push_back(DecodeItem{DecodeItem::Audio{std::move(samples), captured_at_us}});
    publish_locked();
  }
  not_empty_.notify_one();
  return false;
}

void DecodeQueue::push_control(std::string text) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    items_.push_back(DecodeItem{DecodeItem::SetHotwords{std::move(text)}});
  }
  not_empty_.notify_one();
}

bool DecodeQueue::push_end(std::uint64_t silence_samples, std::int64_t at_us) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return true;
    items_.push_back(DecodeItem{DecodeItem::EndUtterance{silence_samples, at_us}});
  }
  not_empty_.notify_one();
  return false;
}

std::optional<PoppedItem> DecodeQueue::pop() {
  std::optional<PoppedItem> out;
  {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (closed_) return std::nullopt;
    out.emplace(PoppedItem{std::move(items_.front()), false});
    items_.pop_front();
    if (const auto* audio = std::get_if<DecodeItem::Audio>(&out->item.payload)) {
      pending_samples_ -= audio->samples.size();
      // Drops start at the oldest audio, so the first audio popped afterwards is the one that
      // follows the gap, and it alone carries the mark.
      out->overflowed = std::exchange(overflowed_, false);
    }
    publish_locked();
  }
  not_full_.notify_one();
  return out;
}

void DecodeQueue::close() {
  std::deque<DecodeItem> discarded;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    discarded.swap(items_);
    pending_samples_ = 0;
    publish_locked();
  }
  not_empty_.notify_all();
  not_full_.notify_all();
  // The audio is freed here, outside the lock.
}

bool DecodeQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::uint64_t DecodeQueue::pending_samples() const {
  std::lock_guard lock(mutex_);
  return pending_samples_;
}

std::size_t DecodeQueue::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace bv::transcription::local

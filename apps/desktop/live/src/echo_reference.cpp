/*
 * Keeps recent loopback audio as an echo reference and holds microphone batches back until that
 * reference covers the same stretch of time. push() appends samples to a ring bounded to about
 * five seconds, and advances a running frame count and a last-push time; drain() empties the ring.
 * align_echo_reference() doesn't read the queued samples: it compares the frame count with the
 * microphone's own position and releases batches oldest first. The frame count therefore includes
 * frames the ring has dropped, or the two timelines would drift apart.
 */
#include "live/echo_reference.hpp"

#include <algorithm>

namespace bv::live {

// A null cell is replaced by a private one holding zero, so later loads need no null check. With
// both at zero, push() works with one channel and a limit of one sample.
EchoReference::EchoReference(RateCell loopback_rate, ChannelsCell loopback_channels, const Clock& clock)
    : clock_(clock),
      created_(clock.now()),
      rate_(loopback_rate ? std::move(loopback_rate) : std::make_shared<std::atomic<std::uint32_t>>(0)),
      channels_(loopback_channels ? std::move(loopback_channels) : std::make_shared<std::atomic<std::uint16_t>>(0)) {}

EchoReference& EchoReference::with_loopback_ring(std::shared_ptr<audio_capture::RingBuffer> ring) {
  ring_.store(std::move(ring));
  return *this;
}

void EchoReference::push(std::span<const float> interleaved) {
  const std::uint64_t r = rate_->load();
  const std::uint64_t k = std::max<std::uint16_t>(channels_->load(), 1);
  // Five seconds of samples: at 48000 Hz and 2 channels the limit is 480000. A rate of zero still
  // leaves room for one frame.
  const std::uint64_t limit = std::max(r * k * 5, k);
  const std::uint64_t frames = interleaved.size() / k;
  // A trailing partial frame is cut off, so the frame count and the stored samples agree.
  const auto whole = interleaved.first(std::size_t(frames * k));

  auto q = queue_.lock();
  if (!q) return;  // poisoned: the session is going down
  Queue& queue = **q;
  // Trim as if the whole batch were appended first; samples that would be
  // dropped at once are never copied in.
  const std::uint64_t total = queue.size + whole.size();
  std::uint64_t remove = 0;
  // Rounds the excess up to whole frames. With a limit of 480000, 479040 samples queued and 1920
  // arriving, 960 go.
  if (total > limit) remove = std::min<std::uint64_t>((total - limit + k - 1) / k * k, total);
  // The oldest samples go first: from the queue, then, if the batch alone exceeds the limit, from
  // the batch's own front.
  const std::size_t from_queue = std::size_t(std::min<std::uint64_t>(remove, queue.size));
  if (from_queue > 0) {
    queue.head = (queue.head + from_queue) % queue.ring.size();
    queue.size -= from_queue;
  }
  const auto keep = whole.subspan(std::size_t(remove - from_queue));
  if (queue.size + keep.size() > queue.ring.size()) {
    // Doubling keeps repeated growth cheap, with the limit as a cap. Copying in queue order
    // unwraps the samples, which is why head goes back to 0.
    std::vector<float> bigger(std::max(queue.size + keep.size(), std::min<std::size_t>(2 * queue.ring.size(), limit)));
    for (std::size_t i = 0; i < queue.size; ++i) bigger[i] = queue.ring[(queue.head + i) % queue.ring.size()];
    queue.ring = std::move(bigger);
    queue.head = 0;
  }
  // The ring can still have size zero when there is nothing to keep, and the modulo below would
  // then divide by zero.
  if (!keep.empty()) {
    // At most two contiguous pieces: up to the ring's end, then from its start.
    const std::size_t cap = queue.ring.size();
    const std::size_t at = (queue.head + queue.size) % cap;
    const std::size_t first = std::min(keep.size(), cap - at);
    std::copy_n(keep.begin(), first, queue.ring.begin() + std::ptrdiff_t(at));
    std::copy(keep.begin() + std::ptrdiff_t(first), keep.end(), queue.ring.begin());
    queue.size += keep.size();
  }

  frames_pushed_.fetch_add(frames, std::memory_order_acq_rel);
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(clock_.now() - created_).count();
  // One is added to the microseconds so that zero can mean nothing was pushed yet;
  // AlignAccess::run() takes it off again.
  last_push_.store(std::uint64_t(std::max<std::int64_t>(elapsed, 0)) + 1, std::memory_order_release);
  if (remove > 0) dropped_.fetch_add(remove, std::memory_order_acq_rel);
}

// Replaces the buffer's contents with the queued samples, oldest first, and keeps the ring's
// storage for later pushes. On a poisoned lock the buffer comes back empty.
void EchoReference::drain(std::vector<float>& buffer) {
  buffer.clear();
  auto q = queue_.lock();
  if (!q) return;
  Queue& queue = **q;
  if (queue.size > 0) {
    buffer.reserve(queue.size);
    // With a ring of 8, head 6 and 5 samples queued, 2 come from the end and 3 from the start.
    const std::size_t first = std::min(queue.size, queue.ring.size() - queue.head);
    const auto start = queue.ring.begin() + std::ptrdiff_t(queue.head);
    buffer.insert(buffer.end(), start, start + std::ptrdiff_t(first));
    buffer.insert(buffer.end(), queue.ring.begin(), queue.ring.begin() + std::ptrdiff_t(queue.size - first));
  }
  queue.head = 0;
  queue.size = 0;
}

std::size_t EchoReference::queued() const {
  auto q = queue_.lock();
  return q ? (**q).size : 0;
}

struct AlignAccess {
  static AlignResult run(MicAlignQueue& q, std::span<const float> mic, std::uint32_t mic_rate,
                         std::uint16_t mic_channels, const EchoReference& ref, Instant now) {
    AlignResult result;
    const std::size_t c = std::max<std::uint16_t>(mic_channels, 1);
    // A refused batch isn't queued, but batches held from earlier calls can still be released
    // below.
    if (mic.size() % c != 0) {
      result.refused = true;  // a partial frame would shift every later frame's channels
    } else if (!mic.empty()) {
      q.queued_frames_ += mic.size() / c;
      if (q.count_ == q.slots_.size()) {
        // Full: grow the ring, keeping the held batches in order.
        std::vector<std::vector<float>> bigger(std::max<std::size_t>(4, 2 * q.slots_.size()));
        for (std::size_t i = 0; i < q.count_; ++i) bigger[i] = std::move(q.slots_[(q.head_ + i) % q.slots_.size()]);
        q.slots_ = std::move(bigger);
        q.head_ = 0;
      }
      q.slots_[(q.head_ + q.count_) % q.slots_.size()].assign(mic.begin(), mic.end());
      ++q.count_;
    }

    // The reference counts as live while it is being drained, had a recent push, or has loopback
    // samples waiting. A live reference is worth waiting for; otherwise its gap is skipped.
    bool live = ref.draining().load(std::memory_order_acquire);
    if (!live) {
      const std::uint64_t last = ref.last_push();
      if (last != 0) {
        const Instant pushed = ref.created() + std::chrono::microseconds(last - 1);
        live = now <= pushed || now - pushed <= kReferenceSilence;
      }
    }
    if (!live) {
      const auto ring = ref.loopback_ring();
      live = ring && ring->available() > 0;
    }

    const double rate = double(std::max<std::uint32_t>(mic_rate, 1));
    std::size_t total = 0;
    std::size_t released = 0;
    while (released < q.count_) {
      const auto& chunk = q.slots_[(q.head_ + released) % q.slots_.size()];
      const std::uint64_t m = chunk.size() / c;
      // The position in seconds where this batch ends. At 16000 Hz with 16000 frames released and
      // 1600 in the batch it is 1.1, so a reference at 1.0 is 0.1 short.
      const double mic_end = double(q.released_frames_ + m) / rate;
      const double queued_time = double(q.queued_frames_) / rate;
      const double ref_time =
          double(ref.frames_pushed()) / double(std::max<std::uint32_t>(ref.loopback_rate()->load(), 1)) + q.offset_;
      if (ref_time < mic_end) {
        if (!live) {
          // The reference fell silent: count the missing stretch as covered.
          q.offset_ += mic_end - ref_time;
          result.skipped = true;
        } else if (queued_time <= kMaxMicWaitSeconds) {
          break;  // the reference is on its way
        }
      }
      // Reached when the reference covers the batch, its gap was skipped, or the backlog is longer
      // than kMaxMicWaitSeconds. That last case leaves offset_ unchanged.
      q.released_frames_ += m;
      q.queued_frames_ -= m;
      total += chunk.size();
      ++released;
    }
    if (released > 0) {
      result.samples.reserve(total);
      for (std::size_t i = 0; i < released; ++i) {
        auto& chunk = q.slots_[(q.head_ + i) % q.slots_.size()];
        result.samples.insert(result.samples.end(), chunk.begin(), chunk.end());
        chunk.clear();  // keeps its storage for a later batch
      }
      q.head_ = (q.head_ + released) % q.slots_.size();
      q.count_ -= released;
    }
    return result;
  }
};

// An empty mic span adds nothing but still gives held batches a chance to be released.
AlignResult align_echo_reference(MicAlignQueue& queue, std::span<const float> mic, std::uint32_t mic_rate,
                                 std::uint16_t mic_channels, const EchoReference& reference, Instant now) {
  return AlignAccess::run(queue, mic, mic_rate, mic_channels, reference, now);
}

}  // namespace bv::live

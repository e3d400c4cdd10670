#pragma once
// The echo reference of a live session: the system-audio cleaning thread
// pushes every loopback batch it drains; the microphone thread drains them for
// its echo canceller and holds its own audio back until the reference covering
// the same moment has arrived (or has evidently fallen silent).
//
// Locks: one mutex over the queue, held only for one append-and-trim (push)
// or one drain; never held with another lock. Frames pushed, last push,
// dropped and draining are atomics read without it. No call blocks beyond
// that mutex, and in steady state none allocates beyond its output.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio-capture/ring_buffer.hpp"
#include "base/clock.hpp"
#include "base/guarded.hpp"

namespace bv::live {

// Shared cells of the loopback capture (rate in Hz, below 100 = not known yet).
using RateCell = std::shared_ptr<std::atomic<std::uint32_t>>;
using ChannelsCell = std::shared_ptr<std::atomic<std::uint16_t>>;

class EchoReference {
 public:
  // `clock` must be the clock whose instants align_echo_reference is given.
  EchoReference(RateCell loopback_rate, ChannelsCell loopback_channels, const Clock& clock = system_clock());
  EchoReference(const EchoReference&) = delete;
  EchoReference& operator=(const EchoReference&) = delete;

  // Attaches the loopback ring (replacing any earlier one), so audio waiting
  // in it counts as a live reference.
  EchoReference& with_loopback_ring(std::shared_ptr<audio_capture::RingBuffer> ring);

  // System-audio thread: queues one drained batch of interleaved samples,
  // keeping at most five seconds (the oldest whole frames go first). A
  // trailing partial frame is counted out and not queued, so the queue's
  // interleaving never shifts.
  void push(std::span<const float> interleaved);
  // Microphone thread: replaces the buffer's contents with the whole queue, oldest first.
  void drain(std::vector<float>& buffer);

  std::uint64_t frames_pushed() const { return frames_pushed_.load(std::memory_order_acquire); }
  // Microseconds from creation to the latest push, plus 1; 0 = never pushed.
  std::uint64_t last_push() const { return last_push_.load(std::memory_order_acquire); }
  Instant created() const { return created_; }
  // Samples removed from the queue front because it was full.
  std::atomic<std::uint64_t>& dropped() { return dropped_; }
  const std::atomic<std::uint64_t>& dropped() const { return dropped_; }
  // Set by the system-audio thread between draining its ring and pushing.
  std::atomic<bool>& draining() { return draining_; }
  const std::atomic<bool>& draining() const { return draining_; }
  const RateCell& loopback_rate() const { return rate_; }
  const ChannelsCell& loopback_channels() const { return channels_; }
  std::shared_ptr<audio_capture::RingBuffer> loopback_ring() const { return ring_.load(); }
  std::size_t queued() const;  // samples in the queue

 private:
  struct Queue {
    std::vector<float> ring;  // grows up to the five-second limit as audio arrives
    std::size_t head = 0;
    std::size_t size = 0;
  };

  const Clock& clock_;
  Instant created_;
  RateCell rate_;
  ChannelsCell channels_;
  mutable Guarded<Queue> queue_{"echo reference queue"};
  std::atomic<std::uint64_t> frames_pushed_{0};
  std::atomic<std::uint64_t> last_push_{0};
  std::atomic<std::shared_ptr<audio_capture::RingBuffer>> ring_;
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<bool> draining_{false};
};

// Microphone batches held back by align_echo_reference; owned by the
// microphone thread. Slots keep their storage, so holding batches allocates
// only while batches grow.
class MicAlignQueue {
 public:
  std::size_t chunks() const { return count_; }
  std::uint64_t queued_frames() const { return queued_frames_; }
  std::uint64_t released_frames() const { return released_frames_; }
  double offset() const { return offset_; }  // seconds of reference added for silent stretches

 private:
  friend struct AlignAccess;
  std::vector<std::vector<float>> slots_;  // ring of held batches, oldest at head_
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::uint64_t queued_frames_ = 0;
  std::uint64_t released_frames_ = 0;
  double offset_ = 0;
};

struct AlignResult {
  std::vector<float> samples;  // microphone audio to process now, interleaved
  bool skipped = false;        // reference time was skipped: catch the chain's reference up
  bool refused = false;        // the new batch was not a whole number of frames and was dropped
};

// The reference counts as live for this long after its last push.
inline constexpr std::chrono::milliseconds kReferenceSilence{200};
// The microphone never waits much longer than this for its reference.
inline constexpr double kMaxMicWaitSeconds = 1.0;

AlignResult align_echo_reference(MicAlignQueue& queue, std::span<const float> mic, std::uint32_t mic_rate,
                                 std::uint16_t mic_channels, const EchoReference& reference, Instant now);

}  // namespace bv::live

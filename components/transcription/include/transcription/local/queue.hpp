#pragma once
// The decode queue of one source of an on-device session: audio chunks and
// hotword changes travel in order from the session's callers to the source's
// decode worker. With a sample budget a push never waits: the oldest audio is
// dropped instead and the gap is marked for the worker. Without one a push
// waits while 256 items are queued. The shared DecodeQueueStats follow every
// change.
//
// One producer side (the session's callers: push_audio, push_control, close)
// and one consumer (the worker: pop). One lock guards the items; the stats
// are written with atomic stores and adds while only that lock is held, and
// wake-ups happen after it is released.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "transcription/audio.hpp"
#include "transcription/counters.hpp"

namespace bv::transcription::local {

struct DecodeItem {
  // One chunk of the source, 16 kHz mono.
  struct Audio {
    std::vector<float> samples;
    std::int64_t captured_at_us = 0;
    bool operator==(const Audio&) const = default;
  };
  // Rebuild the source's stream with this hotwords text (empty: none).
  struct SetHotwords {
    std::string text;
    bool operator==(const SetHotwords&) const = default;
  };
  // End the source's utterance as this much trailing silence would; it is
  // no audio of the source, so it is never dropped nor counted as queued.
  struct EndUtterance {
    std::uint64_t silence_samples = 0;
    std::int64_t at_us = 0;
    bool operator==(const EndUtterance&) const = default;
  };
  std::variant<Audio, SetHotwords, EndUtterance> payload;

  bool operator==(const DecodeItem&) const = default;
};

// What pop gives: the item and whether audio was dropped just before it
// (only ever set on an Audio item).
struct PoppedItem {
  DecodeItem item;
  bool overflowed = false;
};

class DecodeQueue {
 public:
  // Waiting mode holds at most this many items before a push waits.
  static constexpr std::size_t kWaitingModeItems = 256;

  // budget_samples: drop-oldest mode with that budget; nothing: waiting mode.
  DecodeQueue(AudioSource source, std::optional<std::uint64_t> budget_samples,
              std::shared_ptr<DecodeQueueStats> stats);
  DecodeQueue(const DecodeQueue&) = delete;
  DecodeQueue& operator=(const DecodeQueue&) = delete;

  // The budget of a time limit: its whole microseconds × 16,000 ÷ 1,000,000
  // (10 s + 120 ms gives 161,920); a negative limit counts as zero.
  static std::uint64_t budget_samples_for(std::chrono::nanoseconds limit);

  // Queues the chunk; true means the queue is closed and the chunk was
  // discarded. With a budget it never waits: when the chunk would overflow,
  // the oldest audio goes until the backlog plus the chunk fits half the
  // budget (a chunk larger than the budget is still queued whole). Without
  // one it waits while 256 items are queued, until a pop or close.
  bool push_audio(std::vector<float> samples, std::int64_t captured_at_us);
  // Queues a hotwords change after everything queued before it; never
  // dropped by the budget nor held by the item limit. A closed queue
  // discards the text.
  void push_control(std::string text);
  // Queues an utterance's end after everything queued before it, as
  // push_control does a hotwords change; true means the queue is closed and
  // the end was discarded, as push_audio says.
  bool push_end(std::uint64_t silence_samples, std::int64_t at_us);
  // Waits for the next item; nothing once the queue is closed (items still
  // queued are not given out).
  std::optional<PoppedItem> pop();
  // Discards what is queued, zeroes the source's queued count and wakes
  // every waiter; the queue never reopens.
  void close();

  bool closed() const;
  std::uint64_t pending_samples() const;
  std::size_t size() const;

 private:
  void publish_locked();

  const AudioSource source_;
  const bool has_budget_;
  const std::uint64_t budget_samples_;
  const std::shared_ptr<DecodeQueueStats> stats_;

  mutable std::mutex mutex_;
  std::deque<DecodeItem> items_;      // oldest first
  std::uint64_t pending_samples_ = 0;  // samples of the Audio items in items_
  bool overflowed_ = false;           // audio dropped since the last Audio item was taken
  bool closed_ = false;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
};

}  // namespace bv::transcription::local

#pragma once
// Tiers and sessions whose behaviour a test scripts and whose calls it reads:
// open results in order, events sent by the test, push and finish failures,
// cloud seconds, and hooks that block a call until the test lets it go.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "transcription/failover/failover.hpp"
#include "transcription/session.hpp"

namespace bv::transcription::testing {

using namespace std::chrono_literals;

struct Pushed {
  AudioSource source = AudioSource::Mic;
  AudioChunk chunk;
  bool operator==(const Pushed&) const = default;
};

struct Ended {
  AudioSource source = AudioSource::Mic;
  std::int64_t silence_us = 0;
  std::int64_t at_us = 0;
  bool operator==(const Ended&) const = default;
};

// What one scripted session saw, and what it is told to do. Shared by the
// session and the test; every field is read and written under `mutex`.
struct SessionScript {
  mutable std::mutex mutex;
  std::condition_variable changed;

  SessionConfig config;
  std::optional<EventSender> sender;  // the test emits through it; reset to disconnect
  std::vector<Pushed> pushes;
  std::vector<Ended> ends;  // utterances ended by end_utterance, never pushed as audio
  std::vector<std::vector<KeyTerm>> key_terms;
  std::vector<bool> cloud_flags;
  bool finished = false;
  bool destroyed = false;

  double cloud_seconds = 0.0;
  std::uint64_t dropped_chunks = 0;  // what finish reports
  std::optional<TranscriptionError> push_error;
  std::optional<TranscriptionError> key_terms_error;
  std::optional<TranscriptionError> finish_error;
  // What finish delivers before it closes the channel (a tier's last words).
  std::vector<TranscriptEvent> finish_words;
  // Runs inside push_audio before the push is recorded, without the lock.
  std::function<void(std::size_t pushes_so_far)> on_push;

  void emit(TranscriptEvent event) {
    std::lock_guard l(mutex);
    if (sender) (void)sender->send(std::move(event));
  }
  void disconnect() {
    std::lock_guard l(mutex);
    sender.reset();
  }
  template <typename F>
  auto with(F&& f) {
    std::lock_guard l(mutex);
    return f(*this);
  }
  // Waits until pred(*this) holds; false after the deadline.
  template <typename P>
  bool wait_until(P pred, std::chrono::milliseconds limit = 5s) {
    std::unique_lock l(mutex);
    return changed.wait_for(l, limit, [&] { return pred(*this); });
  }
  std::vector<Pushed> pushed() const {
    std::lock_guard l(mutex);
    return pushes;
  }
};

using SharedScript = std::shared_ptr<SessionScript>;

class ScriptedSession final : public TranscriptionSession {
 public:
  explicit ScriptedSession(SharedScript script) : script_(std::move(script)) {
    auto [sender, receiver] = make_event_channel();
    receiver_.emplace(std::move(receiver));
    std::lock_guard l(script_->mutex);
    script_->sender.emplace(std::move(sender));
  }
  ~ScriptedSession() override {
    std::lock_guard l(script_->mutex);
    script_->destroyed = true;
    script_->changed.notify_all();
  }

  TranscriptionResult<void> push_audio(AudioSource source, std::span<const float> samples,
                                       std::int64_t captured_at_us) override {
    std::function<void(std::size_t)> hook;
    std::size_t so_far = 0;
    {
      std::lock_guard l(script_->mutex);
      if (script_->push_error) return std::unexpected(*script_->push_error);
      hook = script_->on_push;
      so_far = script_->pushes.size();
    }
    if (hook) hook(so_far);
    std::lock_guard l(script_->mutex);
    script_->pushes.push_back({source, AudioChunk{{samples.begin(), samples.end()}, captured_at_us}});
    script_->changed.notify_all();
    return {};
  }
  TranscriptionResult<void> end_utterance(AudioSource source, std::int64_t silence_us, std::int64_t at_us) override {
    std::lock_guard l(script_->mutex);
    if (script_->push_error) return std::unexpected(*script_->push_error);
    script_->ends.push_back({source, silence_us, at_us});
    script_->changed.notify_all();
    return {};
  }
  TranscriptionResult<void> set_key_terms(std::vector<KeyTerm> terms) override {
    std::lock_guard l(script_->mutex);
    script_->key_terms.push_back(std::move(terms));
    script_->changed.notify_all();
    if (script_->key_terms_error) return std::unexpected(*script_->key_terms_error);
    return {};
  }
  EventReceiver& events() override { return *receiver_; }
  TranscriptionResult<SessionTotals> finish() && override {
    std::lock_guard l(script_->mutex);
    script_->finished = true;
    if (script_->sender) {
      for (const TranscriptEvent& e : script_->finish_words) (void)script_->sender->send(e);
    }
    script_->sender.reset();
    script_->changed.notify_all();
    if (script_->finish_error) return std::unexpected(*script_->finish_error);
    double seconds = 0.0;
    for (const Pushed& p : script_->pushes) seconds += static_cast<double>(p.chunk.samples.size()) / 16000.0;
    return SessionTotals{seconds, script_->dropped_chunks};
  }
  void set_cloud_allowed(bool allowed) override {
    std::lock_guard l(script_->mutex);
    script_->cloud_flags.push_back(allowed);
    script_->changed.notify_all();
  }
  double cloud_seconds() const override {
    std::lock_guard l(script_->mutex);
    return script_->cloud_seconds;
  }

 private:
  SharedScript script_;
  std::optional<EventReceiver> receiver_;
};

inline SessionPtr scripted_session(const SharedScript& script) { return std::make_unique<ScriptedSession>(script); }

// A tier: each start_session takes the next scripted result (an error, or
// success when none), records when it was asked on the given clock, and
// opens a ScriptedSession the test can reach through sessions().
class ScriptedProvider final : public TranscriptionProvider {
 public:
  ScriptedProvider(bool local, std::shared_ptr<bv::Clock> clock = nullptr) : local_(local), clock_(std::move(clock)) {}

  // Results of the next opens, in order; after them every open gives `then`.
  void script_opens(std::vector<std::optional<TranscriptionError>> results,
                    std::optional<TranscriptionError> then = std::nullopt) {
    std::lock_guard l(mutex_);
    opens_.assign(results.begin(), results.end());
    then_ = std::move(then);
  }
  // Runs at the start of every start_session, without the lock.
  void on_open(std::function<void()> hook) {
    std::lock_guard l(mutex_);
    hook_ = std::move(hook);
  }

  TranscriptionResult<SessionPtr> start_session(SessionConfig config) override {
    std::function<void()> hook;
    {
      std::lock_guard l(mutex_);
      hook = hook_;
    }
    if (hook) hook();
    std::lock_guard l(mutex_);
    attempts_.push_back(clock_ ? clock_->now() : bv::Instant{});
    std::optional<TranscriptionError> result = then_;
    if (!opens_.empty()) {
      result = opens_.front();
      opens_.pop_front();
    }
    changed_.notify_all();
    if (result) return std::unexpected(*result);
    auto script = std::make_shared<SessionScript>();
    script->config = std::move(config);
    sessions_.push_back(script);
    return scripted_session(script);
  }
  bool is_local() const override { return local_; }

  std::vector<SharedScript> sessions() const {
    std::lock_guard l(mutex_);
    return sessions_;
  }
  std::vector<bv::Instant> attempts() const {
    std::lock_guard l(mutex_);
    return attempts_;
  }
  // The n-th opened session (0-based) once it exists; null after the deadline.
  SharedScript session(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock l(mutex_);
    changed_.wait_for(l, limit, [&] { return sessions_.size() > n; });
    return sessions_.size() > n ? sessions_[n] : nullptr;
  }
  // Waits until at least n opens were attempted.
  bool wait_attempts(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock l(mutex_);
    return changed_.wait_for(l, limit, [&] { return attempts_.size() >= n; });
  }

 private:
  bool local_;
  std::shared_ptr<bv::Clock> clock_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::optional<TranscriptionError>> opens_;
  std::optional<TranscriptionError> then_;
  std::function<void()> hook_;
  std::vector<bv::Instant> attempts_;
  std::vector<SharedScript> sessions_;
};

// The next event within the limit, or the receive error.
inline std::expected<TranscriptEvent, bv::RecvError> next_event(EventReceiver& events,
                                                                std::chrono::milliseconds limit = 5s) {
  return events.recv_timeout(limit);
}

// Polls cond every millisecond until it holds; false after the deadline.
template <typename C>
bool eventually(C cond, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

using Tier = std::shared_ptr<ScriptedProvider>;
using Event = TranscriptEvent;

inline const TranscriptionError kDown = TranscriptionError::connection("host unreachable");
inline const std::string kNoneLeft = "transcription connection error: no transcription providers configured";

inline Tier cloud_tier(std::shared_ptr<bv::Clock> clock = nullptr) {
  return std::make_shared<ScriptedProvider>(false, std::move(clock));
}
inline Tier local_tier(std::shared_ptr<bv::Clock> clock = nullptr) {
  return std::make_shared<ScriptedProvider>(true, std::move(clock));
}

// The retry timing the live session uses.
inline FailoverBackoff live_backoff() { return FailoverBackoff{.initial = 1s, .maximum = 10s, .quiet = 30s}; }

// 20 ms of samples whose value names the chunk.
inline std::vector<float> chunk_samples(float value, std::size_t n = 320) { return std::vector<float>(n, value); }

}  // namespace bv::transcription::testing

#pragma once
// The one interface every speech tier speaks: a provider opens sessions; a
// session takes audio and key terms, gives transcript events, finishes,
// follows the cloud switch and counts cloud seconds. The on-device tier, the
// cloud tiers, the failover and the per-source router all implement it.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "transcription/audio.hpp"
#include "transcription/error.hpp"
#include "transcription/event.hpp"

namespace bv::transcription {

// Handed over by value: the provider owns its copy, and a caller that opens
// several tiers gives each its own.
struct SessionConfig {
  std::vector<AudioSource> sources;  // one stream or worker per entry, in this order
  std::vector<KeyTerm> key_terms;    // initial vocabulary
  std::vector<std::string> languages;
  // Carried from tier to tier and never read here; the live session leaves it unset.
  std::optional<std::string> extra;

  bool operator==(const SessionConfig&) const = default;
};

// The result of finish.
struct SessionTotals {
  double audio_seconds = 0.0;        // seconds of audio the session took
  std::uint64_t dropped_chunks = 0;  // chunks discarded because the session's own queue was full

  bool operator==(const SessionTotals&) const = default;
};

// What every implementation honours (the failover relies on each point):
//
// - push_audio copies what it needs from `samples` before it returns (the
//   caller frees them at once) and never waits for recognition: network tiers
//   queue the audio for their workers; the on-device tier waits only while
//   its decode queue is full. An error means the session takes no more audio.
// - set_key_terms replaces the whole vocabulary. A session that cannot use one
//   accepts the call and ignores the list.
// - events always gives the same receiver, valid for the life of the session.
//   Workers emit on it. It reads Disconnected only once every sending end is
//   gone and the queued events are read, and the failover takes that as a
//   failure of a session in use; so a session keeps a sending end alive until
//   finish and reports a failure as an Error event instead.
// - finish tells the workers to stop, waits for every thread of the session
//   and gives the totals. What the tiers deliver while finishing (a service's
//   answer to the finish, text still held) is on the event receiver by then:
//   after finish, only events may still be read, then the session is freed.
// - set_cloud_allowed is acted on by the failover and passed on by the router;
//   the on-device and cloud sessions ignore it.
// - cloud_seconds gives the seconds a cloud session sent for billing (0.0 for
//   every other session). Callers poll it often: it only reads a counter.
// - A session destroyed without finish must not block: its threads end by
//   themselves once they see their channels closed (session threads detach,
//   see session_thread.hpp).
//
// Threads: one caller at a time per session (the failover's supervisor, or the
// live session under its session lock); the session's workers run apart.
class TranscriptionSession {
 public:
  virtual ~TranscriptionSession() = default;

  virtual TranscriptionResult<void> push_audio(AudioSource source, std::span<const float> samples,
                                               std::int64_t captured_at_us) = 0;
  // Ends the source's utterance, after what was pushed before, as
  // `silence_us` of trailing silence would. A session that ends utterances by
  // its own trailing silence is given it; by default that silence is pushed as
  // audio in 100 ms pieces stamped at_us.
  virtual TranscriptionResult<void> end_utterance(AudioSource source, std::int64_t silence_us, std::int64_t at_us) {
    constexpr std::int64_t kPieceUs = 100'000;
    const std::vector<float> piece(static_cast<std::size_t>(kPieceUs * 16'000 / 1'000'000), 0.0f);
    for (std::int64_t left = silence_us; left > 0; left -= kPieceUs)
      if (auto pushed = push_audio(source, piece, at_us); !pushed) return pushed;
    return {};
  }
  virtual TranscriptionResult<void> set_key_terms(std::vector<KeyTerm> terms) = 0;
  virtual EventReceiver& events() = 0;
  // Consumes the session: call it on an rvalue, or through finish_session.
  virtual TranscriptionResult<SessionTotals> finish() && = 0;
  virtual void set_cloud_allowed(bool allowed) = 0;
  virtual double cloud_seconds() const = 0;
};

using SessionPtr = std::unique_ptr<TranscriptionSession>;

// Finishes the session and frees it.
inline TranscriptionResult<SessionTotals> finish_session(SessionPtr session) {
  return std::move(*session).finish();
}

// What every provider honours:
// - start_session gives a session whose threads already run, or an error with
//   none of its threads left behind. It may take long (a model load), so it is
//   never called from the audio path. Failures after a successful start (a
//   network tier that cannot connect) arrive as one Error event.
// - is_local is constant for the life of the provider.
// Providers are shared (std::shared_ptr) and may open sessions from several
// threads at once; per-session resources belong to the session.
class TranscriptionProvider {
 public:
  virtual ~TranscriptionProvider() = default;

  virtual TranscriptionResult<SessionPtr> start_session(SessionConfig config) = 0;
  virtual bool is_local() const = 0;
};

using ProviderPtr = std::shared_ptr<TranscriptionProvider>;

}  // namespace bv::transcription

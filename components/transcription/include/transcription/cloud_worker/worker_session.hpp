#pragma once
// The session shape every cloud speech tier shares: one worker thread per
// audio source, each with its own connection to the service. push_audio only
// queues (a bounded queue per source), commands reach a worker through its
// own channel, and all workers put their stamped events on the session's one
// event channel. A provider supplies only the worker body.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "transcription/cloud_stream/stream.hpp"
#include "transcription/counters.hpp"
#include "transcription/credential.hpp"
#include "transcription/session.hpp"
#include "transcription/session_thread.hpp"

namespace bv::transcription::cloud_worker {

// At most 2 s of 16 kHz audio waits for a worker, plus the newest chunk.
inline constexpr std::uint64_t kMaxQueuedSamples = 32'000;
// Attempts of one connection routine, and the pause between two of them.
inline constexpr int kConnectAttempts = 3;
inline constexpr std::chrono::milliseconds kRetryPause{400};

// The audio of one source on its way to the worker. push drops from the
// front while more than kMaxQueuedSamples wait and at least two chunks are
// queued, so the newest chunk is never dropped. Both sides take the mutex
// briefly; neither ever waits on the other.
class CloudAudioQueue {
 public:
  void push(std::vector<float> chunk);
  std::optional<std::vector<float>> pop();
  // Every queued chunk, oldest first, leaving the queue empty.
  std::vector<std::vector<float>> pop_all();

  std::uint64_t queued_samples() const;
  std::size_t queued_chunks() const;
  std::uint64_t dropped_chunks() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  mutable std::mutex mutex_;
  std::deque<std::vector<float>> chunks_;
  std::uint64_t queued_samples_ = 0;
  std::atomic<std::uint64_t> dropped_{0};
};

// The commands of a worker's channel.
struct SetKeyTerms {
  std::vector<std::string> terms;  // texts in the order given
  bool operator==(const SetKeyTerms&) const = default;
};
struct Finish {
  bool operator==(const Finish&) const = default;
};
// Finish first: with the terms first, g++ 12 took a moved Finish for an
// unset vector and warned wherever a command was moved out of the channel.
using WorkerCommand = std::variant<Finish, SetKeyTerms>;

// What one poll of the command channel found.
struct NoCommand {};
struct CommandsClosed {};  // the session went away without finish
using PolledCommand = std::variant<NoCommand, SetKeyTerms, Finish, CommandsClosed>;

// Stamps Partial and Final events with the capture time of the newest audio
// pushed for the source, kept strictly increasing per worker, and sends
// them. Owned by the worker thread.
class EventStamper {
 public:
  EventStamper(EventSender sender, std::shared_ptr<std::atomic<std::int64_t>> newest_capture);

  // False when no receiver is left (the event is dropped).
  bool forward(TranscriptEvent event);

 private:
  EventSender sender_;
  std::shared_ptr<std::atomic<std::int64_t>> newest_capture_;
  std::int64_t last_stamp_ = 0;
};

// Everything one worker thread owns or shares with its session.
struct WorkerContext {
  AudioSource source = AudioSource::Mic;
  Receiver<WorkerCommand> commands;
  EventStamper stamper;
  CredentialSource credentials;
  SharedAudioSeconds sent_seconds;
  std::vector<std::string> key_terms;
  std::vector<std::string> languages;
  std::shared_ptr<CloudAudioQueue> queue;
  cloud_stream::CloudStreamOptions stream_options;

  // Takes at most one command without waiting.
  PolledCommand poll_command();
  // Sends the worker's own failure, "{source} {what} failed: {error}"; a
  // receiver that is gone is ignored.
  void report_failure(std::string_view what, const TranscriptionError& error);
  // The clock of the worker's timers (the options' clock, else the system's).
  const Clock& clock() const;
};

// What a connection routine ends with: the stream, the failure to report,
// or a stop asked for between attempts (a Finish or the session's going).
struct ConnectStopped {};
using ConnectOutcome = std::variant<cloud_stream::CloudStream, TranscriptionError, ConnectStopped>;

// One attempt with one fresh credential: the provider's checks and open.
using ConnectAttempt =
    std::function<TranscriptionResult<cloud_stream::CloudStream>(const CloudCredential&, const WorkerContext&)>;

// Up to kConnectAttempts attempts, each with a fresh credential from the
// context's source; a failing source ends it at once with a Connection error
// of its text. Between attempts the worker waits kRetryPause on its command
// channel: new key terms replace the context's for the next attempt, and a
// Finish or a closed channel ends the routine with ConnectStopped.
ConnectOutcome connect_with_retry(WorkerContext& context, const ConnectAttempt& attempt);

// The body a provider runs on each worker thread; it returns when the worker
// ends. The open flag is cleared however it returns, an exception included.
using WorkerBody = std::function<void(WorkerContext&)>;

// What a provider hands the session at its start.
struct WorkerSessionSetup {
  WorkerBody body;
  // False for the tiers that ignore key terms: set_key_terms then accepts
  // and drops the list.
  bool uses_key_terms = true;
  cloud_stream::CloudStreamOptions stream_options;
};

// The session's side of one worker.
struct WorkerHandle {
  AudioSource source = AudioSource::Mic;
  std::optional<Sender<WorkerCommand>> commands;  // reset to close the channel
  std::shared_ptr<CloudAudioQueue> queue;
  std::shared_ptr<std::atomic<bool>> open;
  std::shared_ptr<std::atomic<std::int64_t>> newest_capture;
  SessionThread thread;
};

class WorkerSession final : public TranscriptionSession {
 public:
  // Starts one worker per listed source and returns at once; connection
  // problems arrive later as Error events. A source listed twice replaces
  // the earlier worker, whose channel is closed and whose thread finish
  // still joins.
  static std::unique_ptr<WorkerSession> start(SessionConfig config, CredentialSource credentials,
                                              WorkerSessionSetup setup);

  ~WorkerSession() override;

  TranscriptionResult<void> push_audio(AudioSource source, std::span<const float> samples,
                                       std::int64_t captured_at_us) override;
  TranscriptionResult<void> set_key_terms(std::vector<KeyTerm> terms) override;
  EventReceiver& events() override { return events_; }
  TranscriptionResult<SessionTotals> finish() && override;
  void set_cloud_allowed(bool) override {}
  double cloud_seconds() const override { return sent_seconds_->seconds(); }

 private:
  explicit WorkerSession(EventReceiver events) : events_(std::move(events)) {}

  EventReceiver events_;
  std::map<AudioSource, WorkerHandle> workers_;
  // Replaced workers of a source listed twice: closed, joined at finish.
  std::vector<WorkerHandle> replaced_;
  bool uses_key_terms_ = true;
  SharedAudioSeconds pushed_seconds_ = std::make_shared<AudioSecondsCounter>();
  SharedAudioSeconds sent_seconds_ = std::make_shared<AudioSecondsCounter>();
};

}  // namespace bv::transcription::cloud_worker

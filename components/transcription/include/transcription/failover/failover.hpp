#pragma once
// One transcription session over an ordered list of tiers (index 0 preferred):
// it runs one tier at a time, leaves a failing tier for the next one that may
// be used and replays the recent audio into it, follows the switch that
// forbids cloud tiers, counts the seconds billed by every cloud tier it used,
// and, when built with a backoff, keeps retrying after every tier failed.
//
// One supervisor thread per session owns every tier session, the replay
// buffer and the retry state. The session object only sends it commands over
// an unbounded channel, so push_audio costs one copy and one send and never
// waits for a tier. Diagnostics: one "[TR-01] <reason>" line on standard error
// per tier switch when BRISVANDER_DIAGNOSTICS is on (read at each switch).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "transcription/counters.hpp"
#include "transcription/session.hpp"
#include "transcription/session_thread.hpp"

namespace bv::transcription {

// The retry timing and its running state. The caller fills the three
// durations; the supervisor keeps its own copy and runs the rest.
struct FailoverBackoff {
  using Duration = std::chrono::steady_clock::duration;

  Duration initial{};  // first retry delay, and the delay after a reset
  Duration maximum{};  // upper bound of the delay
  Duration quiet{};    // once this long since the last recovery, delays start again from initial

  Duration current_delay{};
  bv::Instant last_recovery{};
  std::optional<bv::Instant> retry_at{};
  bool outage_announced = false;

  // Resets the running fields for a session started at now.
  void start(bv::Instant now);
  // Schedules the next retry: within quiet of the last recovery the current
  // delay is used (and doubled, up to maximum, for the next time); after it,
  // the delay starts again from initial.
  void next_delay(bv::Instant now);
};

// The clock the retries are timed on, and the sleeper that stands for the
// wait for events while every tier is down (nothing can arrive then).
struct FailoverTime {
  std::shared_ptr<bv::Clock> clock;
  std::shared_ptr<bv::Sleeper> sleeper;

  // The process's real clock and sleeper.
  static FailoverTime system();
};

// One message from the session object to its supervisor.
struct FailoverCommand {
  struct Audio {
    std::vector<float> samples;  // own copy
    std::int64_t captured_at_us = 0;
    AudioSource source = AudioSource::Mic;
  };
  struct KeyTerms {
    std::vector<KeyTerm> terms;
  };
  struct SetCloudAllowed {
    bool allowed = true;
  };
  struct Finish {};

  std::variant<Audio, KeyTerms, SetCloudAllowed, Finish> payload;
};

using TierList = std::shared_ptr<const std::vector<ProviderPtr>>;

// Opens the first tier in [from, to) that starts, skipping tiers that are not
// local while cloud_allowed is false; each gets its own copy of config. Gives
// the session and its index, or the last failure, or Connection "no
// transcription providers configured" when no tier was tried at all.
TranscriptionResult<std::pair<SessionPtr, std::size_t>> failover_open_tier(const std::vector<ProviderPtr>& tiers,
                                                                           std::size_t from, std::size_t to,
                                                                           const SessionConfig& config,
                                                                           bool cloud_allowed);

class FailoverSession final : public TranscriptionSession {
 public:
  FailoverSession(bv::Sender<FailoverCommand> commands, EventReceiver events,
                  std::shared_ptr<std::atomic<double>> cloud_seconds, SessionThread supervisor);
  // Releases the command channel; the supervisor finishes its tier and ends
  // by itself (its thread is detached, never destroyed while joinable).
  ~FailoverSession() override = default;

  // One copy and one send; SessionClosed once the supervisor has ended.
  TranscriptionResult<void> push_audio(AudioSource source, std::span<const float> samples,
                                       std::int64_t captured_at_us) override;
  // SessionClosed once the supervisor has ended.
  TranscriptionResult<void> set_key_terms(std::vector<KeyTerm> terms) override;
  EventReceiver& events() override;
  // Asks the supervisor to finish its tier, waits for it and gives the seconds
  // pushed here (dropped chunks 0), also after the supervisor ended by itself.
  // What the tier delivered while finishing is passed on before the
  // supervisor ends (an Error from it is dropped: no tier follows any more).
  TranscriptionResult<SessionTotals> finish() && override;
  void set_cloud_allowed(bool allowed) override;
  // Banked seconds of the cloud tiers already left plus the open cloud
  // tier's, as of the supervisor's latest round.
  double cloud_seconds() const override;

 private:
  bv::Sender<FailoverCommand> commands_;
  EventReceiver events_;
  AudioSecondsCounter pushed_;
  std::shared_ptr<std::atomic<double>> cloud_seconds_;
  SessionThread supervisor_;
};

class FailoverTranscriptionProvider final : public TranscriptionProvider {
 public:
  // Without retries: once every later tier failed, the session ends with an
  // Error event. An empty list is a programming error (a panic).
  explicit FailoverTranscriptionProvider(std::vector<ProviderPtr> tiers, FailoverTime time = FailoverTime::system());
  // With retries after every tier failed, timed by backoff.
  static FailoverTranscriptionProvider with_backoff(std::vector<ProviderPtr> tiers, FailoverBackoff backoff,
                                                    FailoverTime time = FailoverTime::system());

  // Opens the first tier that starts (cloud allowed) and starts the
  // supervisor; gives the last tier's error when none starts, with no thread
  // left behind.
  TranscriptionResult<SessionPtr> start_session(SessionConfig config) override;
  // True only when every tier runs on the device.
  bool is_local() const override;

 private:
  TierList tiers_;
  std::optional<FailoverBackoff> backoff_;
  FailoverTime time_;
};

}  // namespace bv::transcription

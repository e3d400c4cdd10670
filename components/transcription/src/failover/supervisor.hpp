#pragma once
// The failover's supervisor: the state its thread owns and the steps of its
// round. Everything here runs on that one thread.
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "base/channel.hpp"
#include "transcription/failover/failover.hpp"
#include "transcription/failover/replay_buffer.hpp"
#include "transcription/session.hpp"

namespace bv::transcription {

inline constexpr std::size_t kFailoverCommandsPerRound = 512;
inline constexpr std::chrono::milliseconds kFailoverEventWait{50};
inline constexpr std::uint64_t kReplayWindowUs = 30'000'000;       // the supervisor's buffer, and a local tier's replay
inline constexpr std::uint64_t kCloudReplayWindowUs = 8'000'000;  // what a cloud tier is given

struct FailoverSupervisor {
  FailoverSupervisor(TierList tiers, std::size_t index, SessionPtr session, SessionConfig config,
                     bv::Receiver<FailoverCommand> commands, EventSender events,
                     std::shared_ptr<std::atomic<double>> cloud_counter, std::optional<FailoverBackoff> backoff,
                     FailoverTime time);

  bool current_is_local() const { return (*tiers)[index]->is_local(); }

  TierList tiers;
  std::size_t index;
  // Declared before the command receiver, so that when the state goes the
  // receiver goes first: a caller that has seen the event channel close finds
  // its pushes refused.
  std::optional<EventSender> events;
  std::optional<bv::Receiver<FailoverCommand>> commands;
  SessionPtr session;  // the current tier's, or a placeholder
  bool parked = false;  // the slot holds the ParkedSession
  SessionConfig config;
  bool cloud_allowed = true;
  ReplayBuffer replay{kReplayWindowUs};
  double banked_cloud_seconds = 0.0;
  std::shared_ptr<std::atomic<double>> cloud_counter;
  std::optional<FailoverBackoff> backoff;
  FailoverTime time;
};

// Passes an event on; when the caller's receiver is gone, finishes the
// current session and gives false (the supervisor stops).
bool failover_emit(FailoverSupervisor& s, TranscriptEvent event);

// Leaves the current tier for the next one after it that opens, replaying
// the recent audio; parks when none opens and a backoff is configured, else
// emits the exhaustion Error. Gives whether the supervisor keeps running.
bool failover_switch_tier(FailoverSupervisor& s, std::string_view reason, bool cloud_allowed);

// Says once that transcription works again, when an outage was announced and
// no retry is pending. Gives whether the supervisor keeps running.
bool failover_announce_recovery(FailoverSupervisor& s, bool is_local);

// One round: commands, retry, one event, recovery check, cloud seconds.
// Gives whether the supervisor keeps running.
bool failover_round(FailoverSupervisor& s);

// Rounds until one stops; the current session is finished by then.
void failover_supervise(FailoverSupervisor& s);

}  // namespace bv::transcription

#include "failover/supervisor.hpp"

#include <cstdio>
#include <string>
#include <type_traits>
#include <utility>

#include "base/diagnostics.hpp"
#include "transcription/placeholder.hpp"

namespace bv::transcription {
namespace {

// Banks what an open cloud tier billed, then finishes it. At the end of the
// session (last_words) what the tier delivered while finishing (a service's
// answer to the finish, text it still held) is passed on after everything
// before it; an error from a tier that is finishing changes nothing any more.
void finish_current(FailoverSupervisor& s, bool last_words = false) {
  if (!s.session) return;
  if (!s.current_is_local()) s.banked_cloud_seconds += s.session->cloud_seconds();
  SessionPtr finishing = std::exchange(s.session, nullptr);
  (void)std::move(*finishing).finish();
  // A parked session never has anything to say.
  while (last_words && !s.parked) {
    auto event = finishing->events().try_recv();
    if (!event) break;
    if (event->kind() == TranscriptEventKind::Error) continue;
    if (!s.events || !s.events->send(std::move(*event))) break;
  }
}

void write_switch_line(std::string_view reason) {
  if (!bv::diagnostics_enabled()) return;
  std::string line = "[TR-01] ";
  line += reason;
  line += '\n';
  // One write on the unbuffered stream, so lines of several sessions never interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Hands the recent audio to a newly opened tier: per source the newest 30 s
// for a local tier and 8 s for a cloud tier, in capture order. The
// supervisor's own buffer keeps all it held.
void replay_into_current(FailoverSupervisor& s) {
  auto held = s.replay.drain_sorted();
  const std::uint64_t window = s.current_is_local() ? kReplayWindowUs : kCloudReplayWindowUs;
  if (window >= s.replay.window_us()) {
    // The scratch window would hold everything the buffer holds.
    for (const auto& [source, chunk] : held) (void)s.session->push_audio(source, chunk.samples, chunk.captured_at_us);
  } else {
    ReplayBuffer scratch(window);
    for (const auto& [source, chunk] : held) scratch.push(source, chunk.samples, chunk.captured_at_us);
    for (const auto& [source, chunk] : scratch.drain_sorted()) {
      (void)s.session->push_audio(source, chunk.samples, chunk.captured_at_us);
    }
  }
  for (const auto& [source, chunk] : held) s.replay.push(source, chunk.samples, chunk.captured_at_us);
}

bool handle_set_cloud_allowed(FailoverSupervisor& s, bool allowed) {
  if (!allowed) {
    if (s.current_is_local()) {
      s.cloud_allowed = false;
      return true;
    }
    if (!failover_switch_tier(s, "cloud transcription is switched off", false)) return false;
    s.cloud_allowed = false;
    return true;
  }
  if (!s.cloud_allowed) s.replay.clear();
  if (s.backoff && s.backoff->retry_at) {
    s.backoff->current_delay = s.backoff->initial;
    s.backoff->retry_at = s.time.clock->now();
    s.cloud_allowed = true;
    return true;
  }
  s.cloud_allowed = true;
  if (!s.current_is_local()) return true;
  auto opened = failover_open_tier(*s.tiers, 0, s.index, s.config, true);
  if (!opened) return true;
  SessionPtr local = std::exchange(s.session, std::move(opened->first));
  s.index = opened->second;
  s.parked = false;
  (void)finish_session(std::move(local));
  return failover_emit(s, TranscriptEvent::tier_changed(s.current_is_local(), "cloud transcription is available again"));
}

bool handle_command(FailoverSupervisor& s, FailoverCommand& command) {
  return std::visit(
      [&](auto& c) -> bool {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, FailoverCommand::Audio>) {
          s.replay.push(c.source, c.samples, c.captured_at_us);
          auto pushed = s.session->push_audio(c.source, c.samples, c.captured_at_us);
          if (!pushed) return failover_switch_tier(s, "push failed: " + pushed.error().message(), s.cloud_allowed);
          return true;
        } else if constexpr (std::is_same_v<C, FailoverCommand::KeyTerms>) {
          s.config.key_terms = c.terms;
          (void)s.session->set_key_terms(std::move(c.terms));
          return true;
        } else if constexpr (std::is_same_v<C, FailoverCommand::SetCloudAllowed>) {
          return handle_set_cloud_allowed(s, c.allowed);
        } else {
          finish_current(s, true);
          return false;
        }
      },
      command.payload);
}

bool handle_event(FailoverSupervisor& s, TranscriptEvent event) {
  if (const SourceText* text = event.source_text()) {
    if (event.kind() == TranscriptEventKind::Final) s.replay.forget_source(text->source);
    if (s.backoff) {
      s.backoff->current_delay = s.backoff->initial;
      if (!failover_announce_recovery(s, s.current_is_local())) return false;
    }
    return failover_emit(s, std::move(event));
  }
  if (const auto* error = event.get_if<TranscriptEvent::Error>()) {
    return failover_switch_tier(s, "provider error: " + error->message, s.cloud_allowed);
  }
  return failover_emit(s, std::move(event));
}

}  // namespace

FailoverSupervisor::FailoverSupervisor(TierList tiers_in, std::size_t index_in, SessionPtr session_in,
                                       SessionConfig config_in, bv::Receiver<FailoverCommand> commands_in,
                                       EventSender events_in, std::shared_ptr<std::atomic<double>> cloud_counter_in,
                                       std::optional<FailoverBackoff> backoff_in, FailoverTime time_in)
    : tiers(std::move(tiers_in)),
      index(index_in),
      events(std::move(events_in)),
      commands(std::move(commands_in)),
      session(std::move(session_in)),
      config(std::move(config_in)),
      cloud_counter(std::move(cloud_counter_in)),
      backoff(backoff_in),
      time(std::move(time_in)) {}

bool failover_emit(FailoverSupervisor& s, TranscriptEvent event) {
  if (s.events && s.events->send(std::move(event))) return true;
  finish_current(s);
  return false;
}

bool failover_switch_tier(FailoverSupervisor& s, std::string_view reason, bool cloud_allowed) {
  if (!s.current_is_local()) s.banked_cloud_seconds += s.session->cloud_seconds();
  write_switch_line(reason);
  SessionPtr old = std::exchange(s.session, std::make_unique<NullSession>());
  s.parked = false;
  (void)finish_session(std::move(old));

  auto opened = failover_open_tier(*s.tiers, s.index + 1, s.tiers->size(), s.config, cloud_allowed);
  if (opened) {
    s.session = std::move(opened->first);
    s.index = opened->second;
    replay_into_current(s);
    if (s.backoff) {
      // A tier that opens during an outage ends it: a timed retry pending
      // from the outage would otherwise drop this working tier unfinished.
      s.backoff->retry_at.reset();
      if (s.backoff->outage_announced) {
        s.backoff->last_recovery = s.time.clock->now();
        return true;
      }
    }
    return failover_emit(s, TranscriptEvent::tier_changed(s.current_is_local(), std::string(reason)));
  }

  const std::string last_error = opened.error().message();
  if (!s.backoff) {
    (void)failover_emit(s, TranscriptEvent::error("all transcription tiers exhausted (" + std::string(reason) +
                                                  "); last error: " + last_error));
    finish_current(s);
    return false;
  }
  s.replay.clear();
  s.session = std::make_unique<ParkedSession>();
  s.parked = true;
  s.backoff->next_delay(s.time.clock->now());
  if (s.backoff->outage_announced) return true;
  s.backoff->outage_announced = true;
  return failover_emit(s, TranscriptEvent::unavailable(std::string(reason) + "; last error: " + last_error));
}

bool failover_announce_recovery(FailoverSupervisor& s, bool is_local) {
  if (!s.backoff || !s.backoff->outage_announced || s.backoff->retry_at) return true;
  s.backoff->outage_announced = false;
  return failover_emit(s, TranscriptEvent::tier_changed(is_local, "transcription is available again"));
}

bool failover_round(FailoverSupervisor& s) {
  // 1. Commands, at most a bounded number, so events still pass under a flood of audio.
  for (std::size_t taken = 0; taken < kFailoverCommandsPerRound; ++taken) {
    auto command = s.commands->try_recv();
    if (!command) {
      if (command.error() == bv::RecvError::Disconnected) {
        finish_current(s);
        return false;
      }
      break;
    }
    if (!handle_command(s, *command)) return false;
  }

  // 2. The timed retry after an outage.
  if (s.backoff && s.backoff->retry_at && s.time.clock->now() >= *s.backoff->retry_at) {
    auto opened = failover_open_tier(*s.tiers, 0, s.tiers->size(), s.config, s.cloud_allowed);
    if (opened) {
      // The replaced session (the parked one) is released without finish.
      s.session = std::move(opened->first);
      s.index = opened->second;
      s.parked = false;
      s.backoff->retry_at.reset();
      s.backoff->last_recovery = s.time.clock->now();
    } else {
      s.backoff->next_delay(s.time.clock->now());
    }
  }

  // 3. One event. Nothing ever arrives while parked, so that wait is a sleep.
  if (s.parked) {
    s.time.sleeper->sleep_for(kFailoverEventWait);
  } else {
    auto event = s.session->events().recv_timeout(kFailoverEventWait);
    if (event) {
      if (!handle_event(s, std::move(*event))) return false;
    } else if (event.error() == bv::RecvError::Disconnected) {
      if (!failover_switch_tier(s, "session's own event channel closed unexpectedly", s.cloud_allowed)) return false;
    }
  }

  // 4. Recovery check.
  if (s.backoff && s.backoff->outage_announced && (s.current_is_local() || s.session->cloud_seconds() > 0.0)) {
    if (!failover_announce_recovery(s, s.current_is_local())) return false;
  }

  // 5. Cloud seconds: the closed cloud tiers' and the open cloud tier's.
  const double open = s.current_is_local() ? 0.0 : s.session->cloud_seconds();
  s.cloud_counter->store(s.banked_cloud_seconds + open, std::memory_order_release);
  return true;
}

void failover_supervise(FailoverSupervisor& s) {
  while (failover_round(s)) {
  }
  s.cloud_counter->store(s.banked_cloud_seconds, std::memory_order_release);
  // The command channel goes first: a caller that sees the event channel
  // close finds its pushes refused.
  s.commands.reset();
  s.session.reset();
  s.events.reset();
}

}  // namespace bv::transcription

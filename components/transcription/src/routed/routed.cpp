/*
 * Presents several transcription sessions as one, sending each audio source to the session that
 * carries it. A forwarding thread polls the inner sessions and moves their events into one merged
 * stream, while callers reach the same sessions through shared slots, each behind its own lock.
 * Finish must stop and join that thread before it empties the slots and forwards the remaining
 * events itself. An empty slot means its session has been taken for finishing.
 */
#include "transcription/routed/routed.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "base/clock.hpp"
#include "base/panic.hpp"

namespace bv::transcription {
namespace {

// Also roughly how long a stop request can go unnoticed while the sessions are quiet.
constexpr std::chrono::milliseconds kIdlePass{10};

// A slot whose lock reports an error is not used further: the panic ends the calling thread's
// work.
bv::Guarded<SessionPtr>::Guard lock_slot(RouteSlot& slot) {
  auto guard = slot.session.lock();
  if (!guard) bv::panic(guard.error());
  return std::move(*guard);
}

}  // namespace

void routed_forward_loop(const std::vector<SharedRouteSlot>& slots, const EventSender& merged,
                         const std::atomic<bool>& stop) {
  while (!stop.load(std::memory_order_acquire)) {
    bool forwarded = false;
    for (const SharedRouteSlot& slot : slots) {
      // One slot is read until it has nothing more, which keeps that session's events in order.
      for (;;) {
        // Held outside the inner block so the slot is unlocked before the event is sent on;
        // callers pushing audio do not wait for the send.
        std::optional<TranscriptEvent> event;
        {
          auto inner = lock_slot(*slot);
          if (*inner) {
            auto got = (*inner)->events().try_recv();
            if (got) event.emplace(std::move(*got));
          }
        }
        if (!event) break;
        // A refused send ends the loop, as the merged stream no longer takes events.
        if (!merged.send(std::move(*event))) return;
        forwarded = true;
      }
    }
    // Sleeps only after a full pass over the slots found nothing, so a burst is forwarded without
    // pauses.
    if (!forwarded) bv::system_sleeper().sleep_for(kIdlePass);
  }
}

RoutedSession::RoutedSession(EventReceiver events, std::vector<SharedRouteSlot> slots,
                             std::array<std::optional<std::size_t>, kSourceCount> index,
                             std::shared_ptr<std::atomic<bool>> stop)
    : events_(std::move(events)), slots_(std::move(slots)), index_(index), stop_(std::move(stop)) {}

std::unique_ptr<RoutedSession> RoutedSession::start(std::vector<Route> routes) {
  std::array<std::optional<std::size_t>, kSourceCount> index{};
  std::vector<SharedRouteSlot> slots;
  slots.reserve(routes.size());
  for (Route& route : routes) {
    for (AudioSource source : route.sources) {
      auto& carrier = index[source_index(source)];
      // The slot is appended after this loop, so the current size is this route's index. The first
      // route to name a source keeps it: if route 0 lists X and route 1 lists X and Y, X goes to 0
      // and Y to 1.
      if (!carrier) carrier = slots.size();
    }
    slots.push_back(std::make_shared<RouteSlot>(std::move(route.session)));
  }
  auto [merged_sender, merged_receiver] = make_event_channel();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The session gets its own list of the shared slot pointers before the thread takes the
  // original, so both work on the same slots and locks.
  auto session = std::make_unique<RoutedSession>(std::move(merged_receiver), slots, index, stop);
  // Stopped by finish, the forwarder hands its sending end back for what the
  // inner sessions deliver while finishing. Ended any other way (a poisoned
  // slot), it drops it, and the merged stream reads closed.
  session->forwarder_ = SessionThread::spawn(
      "transcription router", [slots = std::move(slots), sender = std::move(merged_sender), stop = std::move(stop),
                               handback = session->handback_]() mutable {
        routed_forward_loop(slots, sender, *stop);
        if (stop->load(std::memory_order_acquire)) handback->emplace(std::move(sender));
      });
  return session;
}

// The thread must be joined before the members go. After finish, both steps simply run a second
// time.
RoutedSession::~RoutedSession() {
  stop_->store(true, std::memory_order_release);
  forwarder_.join();
}

TranscriptionResult<void> RoutedSession::push_audio(AudioSource source, std::span<const float> samples,
                                                    std::int64_t captured_at_us) {
  const auto& carrier = index_[source_index(source)];
  // A source that no route listed is a protocol error, unlike a slot already emptied by finish,
  // which reports a closed session.
  if (!carrier) {
    return std::unexpected(TranscriptionError::protocol("no session carries " + std::string(audio_source_name(source))));
  }
  auto inner = lock_slot(*slots_[*carrier]);
  if (!*inner) return std::unexpected(TranscriptionError::session_closed());
  // The slot stays locked during the call, so the forwarder cannot read this session's events at
  // the same moment.
  return (*inner)->push_audio(source, samples, captured_at_us);
}

TranscriptionResult<void> RoutedSession::end_utterance(AudioSource source, std::int64_t silence_us,
                                                       std::int64_t at_us) {
  const auto& carrier = index_[source_index(source)];
  if (!carrier) {
    return std::unexpected(TranscriptionError::protocol("no session carries " + std::string(audio_source_name(source))));
  }
  auto inner = lock_slot(*slots_[*carrier]);
  if (!*inner) return std::unexpected(TranscriptionError::session_closed());
  return (*inner)->end_utterance(source, silence_us, at_us);
}

TranscriptionResult<void> RoutedSession::set_key_terms(std::vector<KeyTerm> terms) {
  TranscriptionResult<void> result;
  for (const SharedRouteSlot& slot : slots_) {
    auto inner = lock_slot(*slot);
    if (!*inner) continue;
    auto set = (*inner)->set_key_terms(terms);
    // One refusal does not keep the terms from the remaining sessions. If several refuse, the last
    // error is returned.
    if (!set) result = std::move(set);
  }
  return result;
}

EventReceiver& RoutedSession::events() { return events_; }

TranscriptionResult<SessionTotals> RoutedSession::finish() && {
  stop_->exchange(true, std::memory_order_acq_rel);
  // The handback is written by the thread, so it may be read only after the join.
  forwarder_.join();
  // Empty if the forwarder ended before stop was set; events from the finishing sessions are then
  // not forwarded.
  std::optional<EventSender> merged = std::exchange(*handback_, std::nullopt);
  SessionTotals totals;
  std::optional<TranscriptionError> first_failure;
  for (const SharedRouteSlot& slot : slots_) {
    SessionPtr inner;
    {
      auto guard = lock_slot(*slot);
      // The session is taken out under the lock but finished outside it. Calls arriving meanwhile
      // find an empty slot instead of waiting for the finish.
      inner = std::move(*guard);
    }
    if (!inner) continue;
    auto finished = std::move(*inner).finish();
    // What the session delivered while finishing (a service's answer to the
    // finish, text it still held) goes on after everything forwarded before.
    while (merged) {
      auto event = inner->events().try_recv();
      if (!event) break;
      (void)merged->send(std::move(*event));
    }
    inner.reset();
    if (finished) {
      totals.audio_seconds += finished->audio_seconds;
      totals.dropped_chunks += finished->dropped_chunks;
    } else if (!first_failure) {
      // The remaining sessions are still finished after a failure. Only the first error is kept,
      // and it is returned in place of the totals.
      first_failure = std::move(finished.error());
    }
  }
  // The merged stream ends once its last events are read.
  merged.reset();
  if (first_failure) return std::unexpected(std::move(*first_failure));
  return totals;
}

void RoutedSession::set_cloud_allowed(bool allowed) {
  for (const SharedRouteSlot& slot : slots_) {
    auto inner = lock_slot(*slot);
    if (*inner) (*inner)->set_cloud_allowed(allowed);
  }
}

double RoutedSession::cloud_seconds() const {
  double sum = 0.0;
  for (const SharedRouteSlot& slot : slots_) {
    auto inner = lock_slot(*slot);
    // Sessions already taken by finish add nothing to the sum.
    if (*inner) sum += (*inner)->cloud_seconds();
  }
  return sum;
}

}  // namespace bv::transcription

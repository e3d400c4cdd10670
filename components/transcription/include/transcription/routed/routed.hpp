#pragma once
// One session made of several inner sessions, each carrying a set of audio
// sources: audio goes to the session that carries its source, key terms and
// the cloud switch go to every session, cloud seconds and totals are summed,
// and one forwarding thread merges every inner event channel into one.
//
// Locks: each route has its own slot lock, and every operation holds at most
// one at a time (for one inner call, or for one non-blocking receive in the
// forwarder). A slot lock left poisoned by a panic makes every later
// operation that takes it panic; the panic ends only the calling thread.
#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/guarded.hpp"
#include "transcription/session.hpp"
#include "transcription/session_thread.hpp"

namespace bv::transcription {

struct Route {
  std::vector<AudioSource> sources;  // may be empty: the session then takes no audio but still takes part
  SessionPtr session;
};

// One route's inner session, shared by the routed session and its forwarder;
// present from start until finish takes it out.
struct RouteSlot {
  explicit RouteSlot(SessionPtr inner) : session("route slot", std::move(inner)) {}
  bv::Guarded<SessionPtr> session;
};

using SharedRouteSlot = std::shared_ptr<RouteSlot>;

// The forwarder: passes over the slots in route order, taking each slot's
// waiting events one non-blocking receive per lock and sending them on, and
// sleeps 10 ms after a pass that forwarded nothing. An inner channel that
// disconnected is skipped. Ends when stop is set (checked before each pass)
// or when the merged receiver is gone.
void routed_forward_loop(const std::vector<SharedRouteSlot>& slots, const EventSender& merged,
                         const std::atomic<bool>& stop);

class RoutedSession final : public TranscriptionSession {
 public:
  // The first route that lists a source carries it; later routes never get
  // that source's audio. Starts the forwarder. Never fails.
  static std::unique_ptr<RoutedSession> start(std::vector<Route> routes);

  // Without finish: stops and joins the forwarder, then releases the inner
  // sessions, which end by their own rules for a session dropped unfinished.
  ~RoutedSession() override;

  // The inner session's result; Protocol "no session carries <source>" for a
  // source no route carries, SessionClosed once finish took the session.
  TranscriptionResult<void> end_utterance(AudioSource source, std::int64_t silence_us, std::int64_t at_us) override;
  TranscriptionResult<void> push_audio(AudioSource source, std::span<const float> samples,
                                       std::int64_t captured_at_us) override;
  // Every session gets its own copy; the last failure is returned.
  TranscriptionResult<void> set_key_terms(std::vector<KeyTerm> terms) override;
  EventReceiver& events() override;
  // Stops the forwarder, then finishes every inner session in route order
  // and forwards what it delivered while finishing, then ends the merged
  // stream: the summed totals, or the first failure once all were finished.
  // The events stay readable until the session is freed.
  TranscriptionResult<SessionTotals> finish() && override;
  void set_cloud_allowed(bool allowed) override;
  double cloud_seconds() const override;

  RoutedSession(EventReceiver events, std::vector<SharedRouteSlot> slots,
                std::array<std::optional<std::size_t>, kSourceCount> index, std::shared_ptr<std::atomic<bool>> stop);

 private:
  EventReceiver events_;
  std::vector<SharedRouteSlot> slots_;
  std::array<std::optional<std::size_t>, kSourceCount> index_;  // by source index: slot position
  std::shared_ptr<std::atomic<bool>> stop_;
  // The forwarder's sending end, handed back once finish stopped it.
  std::shared_ptr<std::optional<EventSender>> handback_ = std::make_shared<std::optional<EventSender>>();
  SessionThread forwarder_;
};

}  // namespace bv::transcription

/*
 * Decides when a speaker's turn has ended, separately for each audio source. Incoming text opens
 * or extends a turn; it closes on the provider's own signal in observe, or in poll through a
 * sentence-ending text after the semantic wait or through the hard timeout. The caller supplies
 * the time and must poll regularly, since no timer runs here.
 */
#include "transcription/endpoint_tracker.hpp"

#include <utility>

#include "core-algo/policy/questions/turn_text.hpp"
#include "transcription/timing.hpp"

namespace bv::transcription {

std::string_view endpoint_reason_name(EndpointReason reason) {
  switch (reason) {
    case EndpointReason::ProviderSignal:
      return "provider_signal";
    case EndpointReason::Semantic:
      return "semantic";
    case EndpointReason::FixedTimer:
      break;
  }
  // Also covers a value outside the enum, so there is a name to return on each path.
  return "fixed_timer";
}

EndpointTracker::EndpointTracker(EndpointTrackerSettings settings)
    : semantic_wait_us_(settings.semantic_wait_us),
      hard_timeout_us_(settings.hard_timeout_us),
      speech_hold_us_(settings.speech_hold_us) {}

std::optional<EndpointReport> EndpointTracker::observe(const TranscriptEvent& event, std::int64_t now_us) {
  const SourceText* text = event.source_text();
  const auto* end = event.get_if<TranscriptEvent::EndOfUtterance>();
  if (!text && !end) return std::nullopt;
  const AudioSource source = text ? text->source : end->source;

  std::optional<SourceTurn>& slot = turns_[source_index(source)];
  // The slot is created by the first text or end signal of a source, and takes its thresholds from
  // the tracker at that moment.
  if (!slot) slot = SourceTurn{source, std::nullopt, {}, semantic_wait_us_, hard_timeout_us_};
  SourceTurn& turn = *slot;

  if (text) {
    turn.pending_since_us = now_us;  // each new text restarts the wait
    turn.text = text->text;
    return std::nullopt;
  }
  // An end signal with no text pending, such as one arriving after poll already closed the turn,
  // still gives a report, with a wait of 0.
  const std::int64_t waited = turn.pending_since_us ? saturating_sub(now_us, *turn.pending_since_us) : 0;
  turn.pending_since_us.reset();
  turn.text.clear();
  return EndpointReport{source, waited, EndpointReason::ProviderSignal};
}

std::vector<EndpointReport> EndpointTracker::poll(std::int64_t now_us) {
  // Speech counts as heard until speech_hold_us_ has passed since the last note_speech; the expiry
  // happens only here, so it depends on polling.
  if (speech_heard_ && last_speech_us_ &&
      std::cmp_greater_equal(saturating_sub(now_us, *last_speech_us_), speech_hold_us_)) {
    speech_heard_ = false;
    last_speech_us_.reset();
  }

  std::vector<EndpointReport> ended;
  for (std::optional<SourceTurn>& slot : turns_) {
    if (!slot || !slot->pending_since_us) continue;
    SourceTurn& turn = *slot;
    const std::int64_t waited = saturating_sub(now_us, *turn.pending_since_us);
    // Compared as numbers, not as bits: a negative wait (a poll earlier than
    // the turn's start) is below every threshold and never ends a turn.
    EndpointReason reason;
    // The hard timeout is tested first and needs no sentence end. With a semantic wait of 1000 and
    // a hard timeout of 3000, a wait of 1500 ends only a finished sentence, while 3000 ends any
    // text as FixedTimer.
    if (std::cmp_greater_equal(waited, turn.hard_timeout_us)) {
      reason = EndpointReason::FixedTimer;
    } else if (std::cmp_less(waited, turn.semantic_wait_us)) {
      continue;
    } else if (core_algo::turn_ends_sentence(turn.text)) {
      reason = EndpointReason::Semantic;
    } else {
      continue;
    }
    // Clearing the start makes later polls skip this source until new text arrives, so one turn is
    // not reported twice.
    turn.pending_since_us.reset();
    turn.text.clear();
    ended.push_back(EndpointReport{turn.source, waited, reason});
  }
  return ended;
}

void EndpointTracker::note_speech(std::int64_t now_us) {
  last_speech_us_ = now_us;
  speech_heard_ = true;
}

// Null until the source has had text or an end signal. The pointer refers to the tracker's own
// slot, so it must not outlive the tracker.
const SourceTurn* EndpointTracker::turn(AudioSource source) const {
  const std::optional<SourceTurn>& slot = turns_[source_index(source)];
  return slot ? &*slot : nullptr;
}

}  // namespace bv::transcription

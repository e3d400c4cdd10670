#pragma once
// An utterance that restates, clarifies or finishes the most recent answered
// question is resolved against it before the trigger decision runs.
#include <cstdint>
#include <optional>
#include <string_view>

#include "core-algo/policy/live/history.hpp"
#include "core-algo/policy/live/trigger.hpp"

namespace bv::core_algo {

bool restates_pending_question(std::string_view text, std::string_view pending);
// A decision for the utterance, or none when the trigger decision should run.
std::optional<TriggerDecision> resolve_clarification(ConversationHistory& history, AudioSource source,
                                                     bool retrigger_repeats, std::uint8_t mic_question_mode,
                                                     std::string_view text, TurnInstant now,
                                                     const CorrelationIdSource& new_correlation_id);

}  // namespace bv::core_algo

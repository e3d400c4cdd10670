#include "core-algo/policy/live/resolution.hpp"

#include <algorithm>
#include <array>

#include "core-algo/extract/answer_check_words.hpp"
#include "core-algo/policy/live/clarify.hpp"
#include "core-algo/policy/live/word_reductions.hpp"
#include "core-algo/policy/questions/turn_text.hpp"
#include "core-algo/text/unicode.hpp"

namespace bv::core_algo {

namespace {

constexpr double kPendingWindowSeconds = 45.0;
constexpr double kConditionalSeconds = 3.0;
constexpr double kRestatedStaleSeconds = 20.0;

std::string_view trim_question_end(std::string_view s) {
  s = trim_white_space(s);
  while (!s.empty() && (s.back() == '?' || s.back() == '.' || s.back() == '!')) s.remove_suffix(1);
  return trim_white_space_end(s);
}

TriggeredQuestion triggered_as(std::string shown, std::string id, AudioSource source, QuestionRelation relation) {
  TriggeredQuestion out;
  out.text = shown;
  out.normalized_text = shown;
  out.contextual_text = std::move(shown);
  out.correlation_id = std::move(id);
  out.source = source;
  out.relation = relation;
  return out;
}

}  // namespace

bool restates_pending_question(std::string_view text, std::string_view pending) {
  static constexpr std::array<std::string_view, 8> kCues = {"i was asking",   "i'm asking",       "i am asking",
                                                            "i asked",        "my question was",  "the question was",
                                                            "what i asked",   "i was wondering"};
  const auto words = collect_lower_words(text);
  if (words.empty() || words.size() > 20) return false;
  const auto cue = std::ranges::find_if(kCues, [&](std::string_view c) { return contains_word_sequence(words, c); });
  if (cue == kCues.end()) return false;
  const std::string lower = to_lowercase(text);
  const auto at = lower.find(*cue);
  const std::string_view rest = at == std::string::npos ? std::string_view() : std::string_view(lower).substr(at + cue->size());
  const auto r = content_terms(rest);
  const auto s = content_terms(pending);
  if (r.empty() || s.empty()) return false;
  return std::ranges::all_of(r, [&](const std::string& t) { return std::ranges::find(s, t) != s.end(); });
}

std::optional<TriggerDecision> resolve_clarification(ConversationHistory& history, AudioSource source,
                                                     bool retrigger_repeats, std::uint8_t mic_question_mode,
                                                     std::string_view text, TurnInstant now,
                                                     const CorrelationIdSource& new_correlation_id) {
  if (source == AudioSource::Mic && mic_question_mode != kMicQuestionsAll) return std::nullopt;
  struct Pending {
    std::vector<float> embedding;
    std::string text;
    std::string id;
    std::string thread;
    double elapsed = 0.0;
  };
  auto pending = history.with_turns([&](std::span<const HistoryTurn> turns) -> std::optional<Pending> {
    if (turns.empty()) return std::nullopt;
    const HistoryTurn& t = turns.back();
    const double elapsed = elapsed_seconds(now, t.at);
    if (t.source != source || elapsed > kPendingWindowSeconds) return std::nullopt;
    if (t.split_generation && history.find_split_question(text) == t.split_generation) return std::nullopt;
    return Pending{t.embedding, t.text, t.correlation_id, t.thread_id(), elapsed};
  });
  if (!pending) return std::nullopt;

  if (restates_pending_question(text, pending->text)) {
    if (retrigger_repeats && pending->elapsed > kRestatedStaleSeconds) {
      auto id = new_correlation_id();
      history.push_turn(source, pending->embedding, pending->text, id, now.seconds, now.nanos, std::nullopt);
      auto out = triggered_as(punctuate_as_question(pending->text), std::move(id), source, QuestionRelation::Repeat);
      out.related_ids = {pending->id};
      out.repeat_of = pending->id;
      return TriggerDecision{std::move(out)};
    }
    return TriggerDecision{SuppressedQuestion{std::string(text), pending->id, source, SuppressReason::Duplicate}};
  }

  const bool soon = pending->elapsed <= kConditionalSeconds;
  const auto core = clarification_rewrite(text, pending->text, soon);
  if (!core) {
    if (!soon) return std::nullopt;
    const auto completed = clarification_question_shape(text, pending->text);
    if (!completed) return std::nullopt;
    auto id = new_correlation_id();
    history.push_turn(source, pending->embedding, *completed, id, now.seconds, now.nanos, std::nullopt);
    return TriggerDecision{triggered_as(punctuate_as_question(*completed), std::move(id), source, QuestionRelation::New)};
  }
  std::string merged = std::string(trim_question_end(pending->text)) + " \u2014 " + std::string(trim_question_end(*core)) + "?";
  auto id = new_correlation_id();
  history.push_turn(source, pending->embedding, merged, id, now.seconds, now.nanos,
                    soon ? std::nullopt : std::optional<std::string>(pending->thread));
  auto out = triggered_as(std::move(merged), std::move(id), source, QuestionRelation::Clarifies);
  out.related_ids = {pending->id};
  return TriggerDecision{std::move(out)};
}

}  // namespace bv::core_algo

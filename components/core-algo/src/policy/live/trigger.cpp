#include "core-algo/policy/live/trigger.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <tuple>
#include <unordered_map>

#include "core-algo/extract/answer_check_words.hpp"
#include "core-algo/policy/live/contrast.hpp"
#include "core-algo/policy/live/repeat_cue.hpp"
#include "core-algo/policy/live/word_reductions.hpp"
#include "core-algo/policy/questions/question_normalize.hpp"
#include "core-algo/policy/questions/turn_text.hpp"
#include "core-algo/text/coverage.hpp"
#include "core-algo/text/unicode.hpp"
#include "core-algo/words/word_utilities.hpp"
#include "core-algo/words/record_steps.hpp"
#include "core-algo/words/sort_orders.hpp"

namespace bv::core_algo {

namespace {

constexpr double kRepeatSimilarity = 0.92;
constexpr double kRemainderSimilarity = 0.691259701252;
constexpr double kPairScore = 0.3;
constexpr std::size_t kCandidatesScored = 3;
constexpr double kPreviousWindowSeconds = 120.0;
constexpr double kCooldownSeconds = 2.5;
constexpr double kOtherSideSeconds = 90.0;
constexpr double kStaleSeconds = 20.0;
constexpr double kBackReferenceCoverage = 0.5;

bool is_alnum_at(std::string_view s, std::size_t at, bool before) {
  if (before) return at > 0 && is_letter_or_digit(decode_utf8_before(s, at).cp);
  return at < s.size() && is_letter_or_digit(decode_utf8(s, at).cp);
}

}  // namespace

EmbeddingLogistic builtin_rhetorical_model() { return EmbeddingLogistic{{}, kRhetoricalBias}; }

bool same_question_words(std::string_view a, std::string_view b) {
  const auto acr_a = lowercase_pattern_pieces(a);
  const auto acr_b = lowercase_pattern_pieces(b);
  if (acr_a.empty() && acr_b.empty()) return false;
  auto terms_a = content_terms(a);
  auto terms_b = content_terms(b);
  terms_a = collapse_initialisms(std::move(terms_a), acr_b);
  terms_b = collapse_initialisms(std::move(terms_b), acr_a);
  for (auto* t : {&terms_a, &terms_b}) {
    std::ranges::sort(*t);
    t->erase(std::unique(t->begin(), t->end()), t->end());
  }
  return terms_a == terms_b;
}

std::optional<std::vector<std::string>> back_reference_target(std::string_view text) {
  static constexpr std::array<std::string_view, 10> kPhrases = {
      "you mentioned", "you said",   "you brought up", "you talked about", "you were saying",
      "you referred to", "going back to", "coming back to", "back to",     "returning to"};
  static constexpr std::array<std::string_view, 26> kFillers = {
      "the", "bit",    "one",      "and",   "now",    "that",    "this",       "part", "okay",
      "ok",  "tell",   "more",     "about", "those",  "these",   "thing",      "point", "before",
      "earlier", "previously", "an", "of",   "on",     "so",      "a",          "me"};
  const auto reference_words = [](std::string_view part) {
    std::vector<std::string> out;
    for (auto& w : collect_lower_words(part)) {
      if (std::ranges::find(TERM_STOP_WORDS, w) != TERM_STOP_WORDS.end()) continue;
      if (std::ranges::find(kFillers, w) != kFillers.end()) continue;
      out.push_back(std::move(w));
    }
    return out;
  };
  const std::string lower = to_lowercase(text);
  std::vector<std::string> result;
  for (const auto phrase : kPhrases) {
    for (std::size_t at = lower.find(phrase); at != std::string::npos; at = lower.find(phrase, at + 1)) {
      const std::size_t end = at + phrase.size();
      if (is_alnum_at(lower, at, true) || is_alnum_at(lower, end, false)) continue;
      const std::size_t before = lower.find_last_of("?,.", at == 0 ? 0 : at - 1);
      const std::size_t start = (at == 0 || before == std::string::npos) ? 0 : before + 1;
      const std::size_t stop = std::min(lower.find_first_of("?,.", end), lower.size());
      auto words = reference_words(std::string_view(lower).substr(end, stop - end));
      if (words.empty() && (phrase == "you said" || phrase == "you mentioned" || phrase == "you brought up" ||
                            phrase == "you talked about")) {
        words = reference_words(std::string_view(lower).substr(start, at - start));
      }
      for (auto& w : words) result.push_back(std::move(w));
    }
    if (!result.empty()) break;
  }
  result.erase(std::unique(result.begin(), result.end()), result.end());
  if (result.empty()) return std::nullopt;
  return result;
}

double reference_coverage(std::string_view asked_text, std::span<const std::string> words) {
  const auto asked = strip_possessive_terms(collect_lower_words(asked_text));
  if (words.empty() || asked.empty()) return 0.0;
  const auto strip_s = [](std::string_view w) {
    while (!w.empty() && w.back() == 's') w.remove_suffix(1);
    return w;
  };
  std::size_t hits = 0;
  for (const auto& w : words) {
    if (std::ranges::any_of(asked, [&](const std::string& a) { return strip_s(a) == strip_s(w); })) ++hits;
  }
  return static_cast<double>(hits) / static_cast<double>(words.size());
}

bool ends_with_then(std::string_view text) {
  const auto words = collect_lower_words(text);
  return words.size() >= 3 && words.back() == "then";
}

bool short_pronoun_wh_question(std::string_view text) {
  static constexpr std::array<std::string_view, 7> kWh = {"where", "which", "what", "when", "who", "why", "how"};
  static constexpr std::array<std::string_view, 4> kPronouns = {"it", "that", "this", "them"};
  const auto words = collect_lower_words(text);
  return words.size() >= 2 && words.size() <= 4 && std::ranges::find(kWh, words.front()) != kWh.end() &&
         std::ranges::find(kPronouns, words.back()) != kPronouns.end();
}

TriggerDecision decide_question_trigger(ConversationHistory& history, AudioSource source, bool retrigger_repeats,
                                        std::uint8_t mic_question_mode, std::string_view text,
                                        std::vector<float> embedding,
                                        std::optional<std::span<const float>> remainder_embedding, TurnInstant now,
                                        const TriggerServices& services) {
  const auto rest = strip_repeat_request(text);
  // The new question (and its remainder) is analysed once for all turns.
  const ContrastText text_contrast = contrast_text(text);
  const std::optional<ContrastText> rest_contrast =
      rest ? std::optional<ContrastText>(contrast_text(*rest)) : std::nullopt;
  // Two searches compare the same turns with the question: each turn's
  // answer is worked out once per decision.
  struct ContrastAnswers {
    const ContrastText& question;
    std::unordered_map<std::string, bool> by_turn_text = {};
  };
  ContrastAnswers text_answers{text_contrast};
  std::optional<ContrastAnswers> rest_answers;
  if (rest_contrast) rest_answers.emplace(*rest_contrast);
  const auto contrasting_with = [](ContrastAnswers& answers) {
    return [&answers](std::string_view earlier, std::string_view) {
      const auto [it, added] = answers.by_turn_text.try_emplace(std::string(earlier), false);
      if (added) it->second = is_contrasting_repeat(contrast_text(earlier), answers.question);
      return it->second;
    };
  };

  // Similarity to the answered questions and the latest turn, under one lock.
  struct Snapshot {
    BestTurnMatch best;
    std::optional<BestTurnMatch> best_r;
    bool same_group = false;
    double gap = INFINITY;
    std::optional<std::string> prev_text;
    std::optional<std::string> prev_root;
  };
  const Snapshot snap = history.with_turns([&](std::span<const HistoryTurn> turns) {
    Snapshot s;
    s.best = best_earlier_turn_match(turns, embedding, text, contrasting_with(text_answers));
    if (rest && remainder_embedding)
      s.best_r = best_earlier_turn_match(turns, *remainder_embedding, *rest, contrasting_with(*rest_answers));
    if (turns.empty()) return s;
    const HistoryTurn& last = turns.back();
    const auto split_gen = history.find_split_question(text);
    s.same_group = split_gen && last.split_generation == split_gen;
    const double elapsed = elapsed_seconds(now, last.at);
    if (!s.same_group) s.gap = elapsed;
    if (elapsed <= kPreviousWindowSeconds) {
      s.prev_text = last.text;
      s.prev_root = last.thread_id();
    }
    return s;
  });
  const double cooldown = retrigger_repeats ? 0.0 : kCooldownSeconds;

  // A repeat candidate by acronyms or by the pair scorer.
  std::optional<std::string> cand_id;
  double cand_score = 0.0;
  if (!rest && snap.best.similarity < kRepeatSimilarity) {
    std::vector<std::pair<std::string, std::string>> kept;  // text, id
    const bool by_words = history.with_turns([&](std::span<const HistoryTurn> turns) {
      for (auto it = turns.rbegin(); it != turns.rend(); ++it) {
        if (same_question_words(it->text, text)) {
          cand_id = it->correlation_id;
          cand_score = 1.0;
          return true;
        }
      }
      auto similar = earlier_turn_matches(turns, embedding, text, contrasting_with(text_answers));
      std::ranges::stable_sort(similar, [](const auto& a, const auto& b) {
        return compare_total_order(a.first, b.first) == std::strong_ordering::greater;
      });
      for (std::size_t i = 0; i < similar.size() && i < kCandidatesScored; ++i) {
        kept.emplace_back(similar[i].second->text, similar[i].second->correlation_id);
      }
      return false;
    });
    if (!by_words && services.score_question_pair) {
      std::optional<double> top;
      for (const auto& [turn_text, id] : kept) {
        const auto score = services.score_question_pair(turn_text, text);
        if (score && (!top || *score >= *top)) {
          top = score;
          cand_id = id;
          cand_score = *score;
        }
      }
    }
  }

  const bool rhetorical =
      is_rhetorical_idiom(text) || (is_rhetorical_tag(text) && logistic_score(services.rhetorical, embedding) >= 0.5f);
  const auto split = history.split_questions();
  std::string context(text);
  if (split && std::ranges::find(*split, text) != split->end()) {
    context.clear();
    for (const auto& q : *split) context += (context.empty() ? "" : " ") + q;
  }
  const bool behavioural = is_behavioural_question(text, context, embedding, remainder_embedding, services.behavioural);

  std::optional<std::string> dup_id;
  if (snap.best.similarity >= kRepeatSimilarity) {
    dup_id = snap.best.correlation_id;
  } else if (!snap.best_r) {
    if (cand_id && cand_score >= kPairScore) dup_id = cand_id;
  } else if (snap.best_r->similarity >= kRemainderSimilarity) {
    dup_id = snap.best_r->correlation_id;
  }

  const auto dup_turn_test = [&](auto&& test) {
    return dup_id && history.with_turns([&](std::span<const HistoryTurn> turns) {
             const auto it = std::ranges::find(turns, *dup_id, &HistoryTurn::correlation_id);
             return it != turns.end() && test(*it);
           });
  };
  const bool echo = source == AudioSource::Mic && dup_turn_test([&](const HistoryTurn& t) {
                      return t.source != AudioSource::Mic && elapsed_seconds(now, t.at) <= kOtherSideSeconds;
                    });
  const bool ends = turn_ends_sentence(text);
  const bool opener = has_question_opener_clause(text);
  const bool restated = is_restatement_cue(text);
  const bool stale = dup_turn_test(
      [&](const HistoryTurn& t) { return retrigger_repeats && elapsed_seconds(now, t.at) > kStaleSeconds; });

  const auto suppressed = [&](SuppressReason reason) {
    return TriggerDecision{SuppressedQuestion{std::string(text),
                                              reason == SuppressReason::Duplicate ? dup_id : std::nullopt, source,
                                              reason}};
  };
  if (source == AudioSource::Mic) {
    const bool not_eligible = !opener || (echo ? mic_question_mode == kMicQuestionsOff
                                               : (mic_question_mode != kMicQuestionsAll || restated));
    if (not_eligible) return suppressed(SuppressReason::SourceNotEligible);
  }
  if (!stale && (snap.best.similarity >= kRepeatSimilarity ||
                 (snap.best_r ? snap.best_r->similarity >= kRemainderSimilarity : cand_id && cand_score >= kPairScore))) {
    return suppressed(SuppressReason::Duplicate);
  }
  if (snap.gap < cooldown) return suppressed(SuppressReason::Cooldown);
  if (!ends) return suppressed(SuppressReason::Incomplete);
  if (rhetorical) return suppressed(SuppressReason::Rhetorical);
  if (behavioural) return suppressed(SuppressReason::DirectedAtUser);

  TriggeredQuestion out;
  out.text = punctuate_as_question(text);
  const auto window = history.window();
  const bool moved_on = std::ranges::any_of(window, [](const AskedQuestion& q) { return opens_with_topic_change(q.text); });
  const std::optional<std::string_view> previous =
      snap.prev_text && !moved_on ? std::optional<std::string_view>(*snap.prev_text) : std::nullopt;
  out.normalized_text = normalize_question(out.text, previous);
  out.contextual_text = contextualize_follow_up(out.text, previous);
  out.relation = QuestionRelation::New;

  if (dup_id) {
    out.relation = QuestionRelation::Repeat;
    out.related_ids = {*dup_id};
  } else if (const auto target = back_reference_target(text); target && history.with_asked_questions([&](std::span<const AskedQuestion> asked) {
               static constexpr std::array<std::string_view, 5> kSelfReferences = {
                   "as i said", "like i said", "as i mentioned", "like i mentioned", "as i was saying"};
               const AskedQuestion* chosen = nullptr;
               std::tuple<bool, bool, double> chosen_key;
               for (const auto& q : asked) {
                 const double coverage = reference_coverage(q.text, *target);
                 if (coverage < kBackReferenceCoverage) continue;
                 const std::string lower = to_lowercase(trim_white_space(q.text));
                 const bool not_self = std::ranges::none_of(kSelfReferences, [&](std::string_view p) { return lower.starts_with(p); });
                 const std::tuple<bool, bool, double> key{q.source != source, not_self, coverage};
                 if (!chosen || key >= chosen_key) {
                   chosen = &q;
                   chosen_key = key;
                 }
               }
               if (!chosen) return false;
               out.relation = QuestionRelation::FollowsUp;
               if (chosen->thread_root) out.related_ids = {*chosen->thread_root};
               out.follows_up_of = chosen->id;
               return true;
             })) {
  } else if (snap.prev_root &&
             ((leans_on_previous_question(out.text, previous) && !snap.same_group) ||
              (!snap.same_group && !moved_on &&
               (history.why_follows_recent_question(text, source) || history.refers_to_recent_question(text, source) ||
                ends_with_then(text))))) {
    out.relation = QuestionRelation::FollowsUp;
    out.related_ids = {*snap.prev_root};
  } else if (moved_on && short_pronoun_wh_question(text)) {
    out.follows_up_of = history.question_after_topic_change(source);
    if (out.follows_up_of) out.relation = QuestionRelation::FollowsUp;
  }

  out.correlation_id = services.new_correlation_id();
  out.repeat_of = dup_id;
  out.source = source;
  history.push_turn(source, std::move(embedding), std::string(text), out.correlation_id, now.seconds, now.nanos,
                    std::nullopt);
  return out;
}

}  // namespace bv::core_algo

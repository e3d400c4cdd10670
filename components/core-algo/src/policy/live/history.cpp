#include "core-algo/policy/live/history.hpp"

#include <algorithm>
#include <array>

#include "core-algo/extract/answer_check_words.hpp"
#include "core-algo/policy/live/word_reductions.hpp"

namespace bv::core_algo {

namespace {

bool shares_term(std::span<const std::string> terms, std::span<const std::string> earlier) {
  return std::ranges::any_of(terms, [&](const std::string& t) { return std::ranges::find(earlier, t) != earlier.end(); });
}

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& list) {
  return std::ranges::find(list, word) != list.end();
}

}  // namespace

double elapsed_seconds(TurnInstant now, TurnInstant at) {
  const auto to_ns = [](TurnInstant t) {
    return static_cast<long double>(t.seconds) * 1e9L + static_cast<long double>(t.nanos);
  };
  const long double d = to_ns(now) - to_ns(at);
  return d <= 0 ? 0.0 : static_cast<double>(d / 1e9L);
}

std::string_view suppress_reason_name(SuppressReason reason) {
  static constexpr std::array<std::string_view, 8> kNames = {
      "source_not_eligible", "duplicate", "cooldown", "incomplete", "rhetorical", "directed_at_user",
      "budget_exhausted",    "low_confidence"};
  return kNames[static_cast<std::size_t>(reason)];
}

std::string_view question_relation_name(QuestionRelation relation) {
  static constexpr std::array<std::string_view, 4> kNames = {"new", "repeat", "clarifies", "follows_up"};
  return kNames[static_cast<std::size_t>(relation)];
}

std::string_view trigger_decision_name(const TriggerDecision& decision) {
  return std::holds_alternative<TriggeredQuestion>(decision) ? "triggered" : "suppressed";
}

bool why_shares_term(std::string_view question, std::string_view earlier) {
  const auto words = collect_lower_words(question);
  if (words.empty() || words.front() != "why") return false;
  auto terms = collect_non_stopword_terms(words);
  std::erase(terms, "why");
  return shares_term(terms, content_terms(earlier));
}

bool determiner_names_term(std::string_view question, std::string_view earlier) {
  static constexpr std::array<std::string_view, 5> kDeterminers = {"this", "that", "these", "those", "the"};
  const auto words = collect_lower_words(question);
  if (words.size() >= 10) return false;
  const auto earlier_terms = content_terms(earlier);
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!one_of(words[i], kDeterminers)) continue;
    for (std::size_t j = i + 1; j < words.size() && j <= i + 2; ++j) {
      if (shares_term(collect_non_stopword_terms({words[j]}), earlier_terms)) return true;
    }
  }
  return false;
}

bool opens_with_topic_change(std::string_view text) {
  static constexpr std::array<std::string_view, 8> kOpeners = {"next",  "finally", "lastly", "first",
                                                               "second", "third",  "fourth", "fifth"};
  static constexpr std::array<std::string_view, 3> kLastWhat = {"item", "topic", "point"};
  static constexpr std::array<std::string_view, 5> kLetsWhat = {"move", "turn", "talk", "switch", "go"};
  const auto words = collect_lower_words(text);
  if (words.empty()) return false;
  const std::string_view w1 = words[0];
  if (one_of(w1, kOpeners)) return true;
  if (words.size() < 2) return false;
  const std::string_view w2 = words[1];
  return ((w1 == "last" || w1 == "final") && one_of(w2, kLastWhat)) ||
         (w2 == "on" && (w1 == "moving" || w1 == "turning")) || (w1 == "on" && w2 == "to") ||
         ((w1 == "let's" || w1 == "lets") && one_of(w2, kLetsWhat));
}

std::optional<std::uint64_t> ConversationHistory::find_split_question(std::string_view text) const {
  std::lock_guard lock(split_mutex_);
  if (!split_) return std::nullopt;
  for (const auto& q : split_->questions) {
    if (q == text) return split_->generation;
  }
  return std::nullopt;
}

void ConversationHistory::set_split_questions(std::span<const std::string> questions) {
  std::lock_guard lock(split_mutex_);
  if (questions.size() < 2) {
    split_.reset();
    return;
  }
  const std::uint64_t generation = split_ ? split_->generation + 1 : 1;
  split_ = SplitQuestions{std::vector<std::string>(questions.begin(), questions.end()), generation};
}

std::optional<std::vector<std::string>> ConversationHistory::split_questions() const {
  std::lock_guard lock(split_mutex_);
  if (!split_) return std::nullopt;
  return split_->questions;
}

void ConversationHistory::push_turn(AudioSource source, std::vector<float> embedding, std::string text,
                                    std::string correlation_id, std::uint64_t seconds, std::uint32_t nanos,
                                    std::optional<std::string> root_id) {
  auto generation = find_split_question(text);
  std::lock_guard lock(turns_mutex_);
  const bool full = turns_.size() >= kMaxHistoryTurns;
  turns_.push_back(HistoryTurn{generation, std::move(embedding), std::move(text), std::move(correlation_id),
                               std::move(root_id), TurnInstant{seconds, nanos}, source});
  if (full) turns_.erase(turns_.begin());
}

void ConversationHistory::record_question(std::string_view text, std::string id, AudioSource source) {
  std::optional<std::string> thread_root;
  std::optional<std::string> last_turn_id;
  {
    std::lock_guard lock(turns_mutex_);
    if (!turns_.empty()) {
      thread_root = turns_.back().thread_id();
      last_turn_id = turns_.back().correlation_id;
    }
  }
  std::lock_guard lock(asked_mutex_);
  const bool full = asked_.size() >= kMaxAskedQuestions;
  asked_.push_back(AskedQuestion{std::string(text), std::move(id), std::move(thread_root), std::move(last_turn_id),
                                 source});
  if (full) asked_.erase(asked_.begin());
}

std::optional<std::string> ConversationHistory::latest_turn_id() const {
  std::lock_guard lock(turns_mutex_);
  if (turns_.empty()) return std::nullopt;
  return turns_.back().correlation_id;
}

std::vector<const AskedQuestion*> ConversationHistory::window_of(std::span<const AskedQuestion> asked,
                                                                const std::string& turn_id) {
  std::vector<const AskedQuestion*> out;
  bool skipped_first = false;
  for (const auto& q : asked) {
    if (q.last_turn_id != turn_id) continue;
    if (!skipped_first) {
      skipped_first = true;
      continue;
    }
    out.push_back(&q);
  }
  return out;
}

std::vector<AskedQuestion> ConversationHistory::window() const {
  const auto turn_id = latest_turn_id();
  if (!turn_id) return {};
  std::lock_guard lock(asked_mutex_);
  std::vector<AskedQuestion> out;
  for (const auto* q : window_of(asked_, *turn_id)) out.push_back(*q);
  return out;
}

bool ConversationHistory::why_follows_recent_question(std::string_view text, AudioSource source) const {
  const auto turn_id = latest_turn_id();
  if (!turn_id) return false;
  std::lock_guard lock(asked_mutex_);
  return std::ranges::any_of(window_of(asked_, *turn_id), [&](const AskedQuestion* q) {
    return q->source != source && why_shares_term(text, q->text);
  });
}

bool ConversationHistory::refers_to_recent_question(std::string_view text, AudioSource source) const {
  const auto turn_id = latest_turn_id();
  if (!turn_id) return false;
  std::lock_guard lock(asked_mutex_);
  return std::ranges::any_of(window_of(asked_, *turn_id), [&](const AskedQuestion* q) {
    return q->source != source && determiner_names_term(text, q->text);
  });
}

std::optional<std::string> ConversationHistory::question_after_topic_change(AudioSource source) const {
  const auto turn_id = latest_turn_id();
  if (!turn_id) return std::nullopt;
  std::lock_guard lock(asked_mutex_);
  const auto win = window_of(asked_, *turn_id);
  std::size_t change = win.size();
  for (std::size_t i = win.size(); i-- > 0;) {
    if (opens_with_topic_change(win[i]->text)) {
      change = i;
      break;
    }
  }
  if (change + 1 >= win.size()) return std::nullopt;
  for (std::size_t i = win.size(); i-- > change + 1;) {
    if (win[i]->source != source) return win[i]->id;
  }
  return std::nullopt;
}

}  // namespace bv::core_algo

#pragma once
// What the live question policy remembers during a session: the answered
// questions (turns), every question the cascade handled, and the questions
// split out of the latest utterance. Each part has its own lock; the only
// nesting allowed is turns, then split questions.
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core-algo/policy/questions/fragment_join.hpp"

namespace bv::core_algo {

inline constexpr std::size_t kMaxHistoryTurns = 256;
inline constexpr std::size_t kMaxAskedQuestions = 128;

struct TurnInstant {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;

  bool operator==(const TurnInstant&) const = default;
};

// Seconds from `at` to `now`, 0 when `at` is later.
double elapsed_seconds(TurnInstant now, TurnInstant at);

struct HistoryTurn {
  std::optional<std::uint64_t> split_generation;
  std::vector<float> embedding;
  std::string text;
  std::string correlation_id;
  std::optional<std::string> root_id;
  TurnInstant at;
  AudioSource source = AudioSource::Loopback;

  // The root it continues, else its own id.
  const std::string& thread_id() const { return root_id ? *root_id : correlation_id; }
};

struct AskedQuestion {
  std::string text;
  std::string id;
  std::optional<std::string> thread_root;
  std::optional<std::string> last_turn_id;
  AudioSource source = AudioSource::Loopback;
};

struct SplitQuestions {
  std::vector<std::string> questions;
  std::uint64_t generation = 0;
};

enum class SuppressReason : std::uint8_t {
  SourceNotEligible = 0,
  Duplicate = 1,
  Cooldown = 2,
  Incomplete = 3,
  Rhetorical = 4,
  DirectedAtUser = 5,
  BudgetExhausted = 6,
  LowConfidence = 7,
};
enum class QuestionRelation : std::uint8_t { New = 0, Repeat = 1, Clarifies = 2, FollowsUp = 3 };

std::string_view suppress_reason_name(SuppressReason reason);
std::string_view question_relation_name(QuestionRelation relation);

struct TriggeredQuestion {
  std::string text;
  std::string normalized_text;
  std::string contextual_text;
  std::string correlation_id;
  std::vector<std::string> related_ids;
  std::optional<std::string> repeat_of;
  std::optional<std::string> follows_up_of;
  AudioSource source = AudioSource::Loopback;
  QuestionRelation relation = QuestionRelation::New;
};
struct SuppressedQuestion {
  std::string text;
  std::optional<std::string> duplicate_of;
  AudioSource source = AudioSource::Loopback;
  SuppressReason reason = SuppressReason::Cooldown;
};
using TriggerDecision = std::variant<TriggeredQuestion, SuppressedQuestion>;
// "triggered" or "suppressed".
std::string_view trigger_decision_name(const TriggerDecision& decision);

// Text tests of the window lookups.
bool why_shares_term(std::string_view question, std::string_view earlier);
bool determiner_names_term(std::string_view question, std::string_view earlier);
bool opens_with_topic_change(std::string_view text);

class ConversationHistory {
 public:
  std::optional<std::uint64_t> find_split_question(std::string_view text) const;
  void set_split_questions(std::span<const std::string> questions);
  void push_turn(AudioSource source, std::vector<float> embedding, std::string text, std::string correlation_id,
                 std::uint64_t seconds, std::uint32_t nanos, std::optional<std::string> root_id);
  void record_question(std::string_view text, std::string id, AudioSource source);

  bool why_follows_recent_question(std::string_view text, AudioSource source) const;
  bool refers_to_recent_question(std::string_view text, AudioSource source) const;
  std::optional<std::string> question_after_topic_change(AudioSource source) const;

  // Scans under one lock; the turns callback may call find_split_question.
  template <typename Fn>
  auto with_turns(Fn&& fn) const {
    std::lock_guard lock(turns_mutex_);
    return fn(std::span<const HistoryTurn>(turns_));
  }
  template <typename Fn>
  auto with_asked_questions(Fn&& fn) const {
    std::lock_guard lock(asked_mutex_);
    return fn(std::span<const AskedQuestion>(asked_));
  }
  std::optional<std::vector<std::string>> split_questions() const;
  // The questions handled since the latest turn's own question, oldest first.
  std::vector<AskedQuestion> window() const;

 private:
  std::optional<std::string> latest_turn_id() const;
  static std::vector<const AskedQuestion*> window_of(std::span<const AskedQuestion> asked, const std::string& turn_id);

  mutable std::mutex turns_mutex_;
  std::vector<HistoryTurn> turns_;
  mutable std::mutex asked_mutex_;
  std::vector<AskedQuestion> asked_;
  mutable std::mutex split_mutex_;
  std::optional<SplitQuestions> split_;
};

}  // namespace bv::core_algo

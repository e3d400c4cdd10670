#pragma once
// The instant answer: one short answer cut from the retrieved passages,
// with the scores and checks that say how far it can be relied on.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "core-algo/checks/subject_check.hpp"
#include "core-algo/instant/local_sufficiency.hpp"
#include "core-algo/text/instant_answer_records.hpp"

namespace bv::core_algo {

struct InstantAnswer {
  std::optional<SubjectMismatch> subject_mismatch;
  std::vector<std::pair<std::string, double>> passage_scores;  // label, best first-stage score
  double answer_score = 0.0;
  double margin = 0.0;
  bool open_ended_question = false;
  std::uint8_t local_confidence = 0;  // 0 is the strongest grade
  bool no_value_conflict = true;
  bool complete_answer_sentence = false;
  double best_score = 0.0;
  double second_score = 0.0;
  SufficiencyFeatures sufficiency_features;
  double local_sufficiency = 0.0;
  bool needs_refinement = true;
  bool question_script_supported = true;
  bool single_question = true;
  bool older_version = false;
  bool requires_strong_best_score = false;
  bool covers_question_subject = false;
  bool comparison_pair = false;
  bool heading_answer = false;
  AnswerText answer;

  // Strong enough to be presented as the answer.
  bool is_confident() const;
};

struct InstantAnswerFailure {
  std::string message;
  std::optional<AnswerText> fallback;
};

struct NoInstantAnswer {};

// An answer, no answer, or a failure of the first scoring.
using InstantAnswerOutcome = std::variant<InstantAnswer, NoInstantAnswer, InstantAnswerFailure>;

// One score per text, in text order; higher is better.
using SentenceScorer =
    std::function<Result<std::vector<double>>(std::string_view question, std::span<const std::string> texts)>;

}  // namespace bv::core_algo

namespace bv::core_algo {

// One short answer from the passages of one question. `multilingual` must
// be true exactly when the scorer is the multilingual model pair.
InstantAnswerOutcome build_instant_answer(std::string_view question, std::span<const InstantAnswerPassage> passages,
                                          std::size_t limit, bool multilingual, const SentenceScorer& scorer);

}  // namespace bv::core_algo

#pragma once
// How well each retrieved passage matches the question: its rank and
// retrieval score, what the instant answer made of it, and how much of the
// question it covers. Pure function over the caller's data.
#include <array>
#include <span>
#include <string_view>
#include <vector>

#include "core-algo/instant/instant_answer.hpp"

namespace bv::core_algo {

// Field order is the confidence model's input order.
struct PassageMatchFeatures {
  double rank_weight = 0.0;
  double relative_score = 0.0;
  double sentence_score = 0.0;
  double has_sentence_score = 0.0;
  double is_answer_passage = 0.0;
  double answer_sufficiency = 0.0;
  double question_coverage = 0.0;

  std::array<double, 7> as_array() const;
  bool operator==(const PassageMatchFeatures&) const = default;
};

// One record per passage, in passage order. `scores` parallels `passages`;
// the first is the top score.
std::vector<PassageMatchFeatures> passage_match_features(std::string_view question,
                                                         std::span<const InstantAnswerPassage> passages,
                                                         std::span<const double> scores,
                                                         const InstantAnswerOutcome& outcome);

}  // namespace bv::core_algo

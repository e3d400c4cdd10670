#pragma once
// Whether the best-scoring two-sentence variant replaces the single-sentence
// answer, and the two-part answer text it then becomes.
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core-algo/instant/answer_variants.hpp"
#include "core-algo/text/instant_answer_records.hpp"

namespace bv::core_algo {

// The chosen variant is taken out of `variants` (the last one moves into its
// slot). `scores` holds one score per variant.
std::optional<std::pair<AnswerText, double>> choose_answer_variant(std::span<const InstantAnswerPassage> passages,
                                                                   std::string_view question,
                                                                   std::vector<AnswerVariant>& variants,
                                                                   std::span<const double> scores, double best_score,
                                                                   double second_score,
                                                                   const CandidateSentence& top_candidate);

}  // namespace bv::core_algo

#pragma once
// The two steps every two-stage sentence scorer shares: choosing the four
// best first-stage candidates for the answer check, and blending the two
// stages into one score per candidate. Pure functions.
#include <cstddef>
#include <span>
#include <vector>

#include "base/result.hpp"

namespace bv::core_algo {

// How many first-stage candidates the answer check scores again.
inline constexpr std::size_t kAnswerCheckCandidates = 4;

// Candidate positions, best first score first (IEEE 754 total order, ties by
// ascending position), at most kAnswerCheckCandidates of them.
std::vector<std::size_t> top_score_indices(std::span<const double> scores);

// Half of every first-stage score, plus half of the answer-check score of
// each re-checked position (`checked` scores in `indices` order). Fails with
// "answer check returned {m} scores for {k} sentences" when the counts
// differ, and "answer check candidate {i} out of range" for a position past
// the first-stage list.
Result<std::vector<double>> blend_answer_check_scores(std::span<const double> first_stage,
                                                      std::span<const std::size_t> indices,
                                                      std::span<const double> checked);

}  // namespace bv::core_algo

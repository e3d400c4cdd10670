#pragma once
// The order of scored candidate sentences and its tie-breaks: scores compare
// under IEEE 754 totalOrder, sorts are stable (equal scores keep candidate
// order) and a best-of pick gives ties to the later entry, so two builds over
// the same scores always rank alike. Pure functions over small lists.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/panic.hpp"
#include "core-algo/text/instant_answer_records.hpp"

namespace bv::core_algo {

// The best score seen for one passage label.
struct PassageScore {
  std::string label;
  double score = 0.0;

  bool operator==(const PassageScore&) const = default;
};

// Candidate positions, greatest score first.
std::vector<std::size_t> rank_candidates(std::span<const double> scores);

// Moves the entry at index j to the front; the others keep their order.
void promote_to_front(std::vector<std::size_t>& order, std::size_t j);

// One entry per label in first-occurrence order, keeping the larger score
// (a NaN never wins over a number).
std::vector<PassageScore> collect_passage_scores(std::span<const CandidateSentence> candidates,
                                                 std::span<const double> scores);

// The best of the first n scores; ties go to the later position.
std::optional<std::size_t> best_of_scores(std::span<const double> scores, std::size_t n);

// The sentences at the given indices, in index-list order, duplicates again.
template <typename T>
std::vector<T> gather_candidate_pairs(std::span<const T> sentences, std::span<const std::size_t> indices) {
  std::vector<T> out;
  out.reserve(indices.size());
  for (std::size_t i : indices) {
    if (i >= sentences.size()) bv::panic("candidate index outside the sentence list");
    out.push_back(sentences[i]);
  }
  return out;
}

}  // namespace bv::core_algo

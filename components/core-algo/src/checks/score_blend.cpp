#include "core-algo/checks/score_blend.hpp"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

#include "core-algo/words/sort_orders.hpp"

namespace bv::core_algo {

std::vector<std::size_t> top_score_indices(std::span<const double> scores) {
  std::vector<std::size_t> order(scores.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return compare_total_order(scores[a], scores[b]) == std::strong_ordering::greater;
  });
  order.resize(std::min(order.size(), kAnswerCheckCandidates));
  return order;
}

Result<std::vector<double>> blend_answer_check_scores(std::span<const double> first_stage,
                                                      std::span<const std::size_t> indices,
                                                      std::span<const double> checked) {
  if (indices.size() != checked.size())
    return fail(fmt::format("answer check returned {} scores for {} sentences", checked.size(), indices.size()));
  std::vector<double> out(first_stage.size());
  for (std::size_t i = 0; i < first_stage.size(); ++i) out[i] = 0.5 * first_stage[i];
  for (std::size_t p = 0; p < indices.size(); ++p) {
    std::size_t i = indices[p];
    if (i >= out.size()) return fail(fmt::format("answer check candidate {} out of range", i));
    out[i] = 0.5 * checked[p] + out[i];
  }
  return out;
}

}  // namespace bv::core_algo

#include "core-algo/instant/candidate_ranking.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core-algo/words/sort_orders.hpp"

namespace bv::core_algo {

std::vector<std::size_t> rank_candidates(std::span<const double> scores) {
  std::vector<std::size_t> order(scores.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return total_order_key(scores[a]) > total_order_key(scores[b]);
  });
  return order;
}

void promote_to_front(std::vector<std::size_t>& order, std::size_t j) {
  if (j >= order.size()) bv::panic("promoted index outside the ranked order");
  std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(j),
              order.begin() + static_cast<std::ptrdiff_t>(j) + 1);
}

std::vector<PassageScore> collect_passage_scores(std::span<const CandidateSentence> candidates,
                                                 std::span<const double> scores) {
  std::vector<PassageScore> out;
  const std::size_t n = std::min(candidates.size(), scores.size());
  for (std::size_t i = 0; i < n; ++i) {
    const double s = scores[i];
    auto it = std::find_if(out.begin(), out.end(), [&](const PassageScore& e) { return e.label == candidates[i].label; });
    if (it == out.end()) {
      out.push_back({candidates[i].label, s});
    } else if (!std::isnan(s) && (std::isnan(it->score) || s > it->score)) {
      it->score = s;
    }
  }
  return out;
}

std::optional<std::size_t> best_of_scores(std::span<const double> scores, std::size_t n) {
  n = std::min(n, scores.size());
  if (n == 0) return std::nullopt;
  std::size_t best = 0;
  for (std::size_t i = 1; i < n; ++i) {
    if (total_order_key(scores[i]) >= total_order_key(scores[best])) best = i;
  }
  return best;
}

}  // namespace bv::core_algo

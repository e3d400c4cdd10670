/*
 * Checks the ordering steps between raw candidate scores and a final choice. Ranking yields
 * candidate indices, promotion moves one entry of that order to the front, and further helpers
 * reduce scores to one per passage label, pick a best index or gather items by index. Ties, NaN
 * and lists of unequal length get most of the attention, since they decide whether results stay
 * deterministic.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/panic.hpp"
#include "core-algo/instant/candidate_ranking.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(InstantRanking, RankCandidatesUsesTotalOrderAndKeepsTies) {
  struct Case {
    std::vector<double> scores;
    std::vector<std::size_t> order;
  };
  // The order is descending and total: positive NaN ranks above infinity, negative NaN below
  // negative infinity, and 0.0 above -0.0. Equal scores keep input order, so the two 0.4 entries
  // stay as 0, 2.
  const std::vector<Case> cases = {
      {{0.4, 0.9, 0.4}, {1, 0, 2}},
      {{1.0, kNaN, kInf}, {1, 2, 0}},
      {{-kNaN, -kInf, -1.0}, {2, 1, 0}},
      {{-0.0, 0.0}, {1, 0}},
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(rank_candidates(c.scores), c.order);
}

TEST(InstantRanking, PromoteToFront) {
  std::vector<std::size_t> order = {4, 1, 0, 3};
  // The argument is a position, not a candidate index: position 2 holds candidate 0, which moves
  // to the front while 4 and 1 shift back.
  promote_to_front(order, 2);
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 4, 1, 3}));
  promote_to_front(order, 0);
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 4, 1, 3}));
  // Position 4 equals the size and is therefore out of range.
  EXPECT_THROW(promote_to_front(order, 4), bv::Panic);
}

CandidateSentence labelled(std::string label) {
  CandidateSentence c;
  c.label = std::move(label);
  return c;
}

TEST(InstantRanking, CollectPassageScoresKeepsMaximumWithNanRule) {
  struct Case {
    std::vector<double> scores;
    double expected;
  };
  // A number beats NaN whichever comes first. A bare "greater than" test would keep the leading
  // NaN in the second row, because comparisons with NaN are false.
  const std::vector<Case> cases = {{{0.2, kNaN, 0.5}, 0.5}, {{kNaN, 0.3}, 0.3}, {{0.7, 0.1}, 0.7}};
  for (const Case& c : cases) {
    std::vector<CandidateSentence> candidates(c.scores.size(), labelled("a"));
    auto entries = collect_passage_scores(candidates, c.scores);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].score, c.expected);
  }
  std::vector<CandidateSentence> one = {labelled("a")};
  std::vector<double> nan = {kNaN};
  EXPECT_TRUE(std::isnan(collect_passage_scores(one, nan)[0].score));
}

TEST(InstantRanking, CollectPassageScoresFirstOccurrenceOrderAndShorterList) {
  std::vector<CandidateSentence> candidates = {labelled("b"), labelled("a"), labelled("b"), labelled("c")};
  // The fourth candidate has no score, so "c" gets no entry at all; "b" keeps its first place but
  // takes the later 0.9.
  std::vector<double> scores = {0.1, 0.2, 0.9};
  EXPECT_EQ(collect_passage_scores(candidates, scores),
            (std::vector<PassageScore>{{"b", 0.9}, {"a", 0.2}}));
}

TEST(InstantRanking, BestOfScoresGivesTiesToLater) {
  std::vector<double> scores = {0.4, 0.7, 0.7};
  // The second argument limits the search to that many leading scores and may exceed the length.
  // Ties go to the later index, the reverse of rank_candidates.
  EXPECT_EQ(best_of_scores(scores, 3), 2u);
  EXPECT_EQ(best_of_scores(scores, 2), 1u);
  EXPECT_EQ(best_of_scores(scores, 10), 2u);
  EXPECT_EQ(best_of_scores(scores, 0), std::nullopt);
  EXPECT_EQ(best_of_scores({}, 3), std::nullopt);
}

TEST(InstantRanking, GatherCandidatePairs) {
  std::vector<std::string> sentences = {"s0", "s1", "s2", "s3"};
  std::vector<std::size_t> indices = {3, 0, 3};
  // Repeated indices give repeated items, in index order.
  EXPECT_EQ(gather_candidate_pairs<std::string>(sentences, indices), (std::vector<std::string>{"s3", "s0", "s3"}));
  std::vector<std::size_t> bad = {4};
  EXPECT_THROW(gather_candidate_pairs<std::string>(sentences, bad), bv::Panic);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo

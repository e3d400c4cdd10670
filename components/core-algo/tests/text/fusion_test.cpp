#include "core-algo/text/fusion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

using Keys = std::vector<std::string>;

TEST(ReciprocalRankFusion, ScoresAreSumsOfReciprocalRanksInFusedOrder) {
  std::vector<FusionArm> arms = {{"lexical", {"s:a", "s:b", "s:c"}},
                                 {"dense", {"s:b", "s:d"}},
                                 {"symbol", {}},
                                 {"code_terms", {"s:c"}}};
  auto fused = reciprocal_rank_fusion(arms, 60.0);
  ASSERT_TRUE(fused.has_value());
  std::vector<FusedKey> want = {
      {"s:b", {"lexical", "dense"}, 1.0 / 62.0 + 1.0 / 61.0},
      {"s:c", {"lexical", "code_terms"}, 1.0 / 63.0 + 1.0 / 61.0},
      {"s:a", {"lexical"}, 1.0 / 61.0},
      {"s:d", {"dense"}, 1.0 / 62.0},
  };
  EXPECT_EQ(*fused, want);
}

TEST(ReciprocalRankFusion, FirstInTwoArmsScoresTwoOverSixtyOne) {
  auto fused = reciprocal_rank_fusion({{"lexical", {"x"}}, {"dense", {"x"}}}, 60.0);
  ASSERT_TRUE(fused.has_value());
  ASSERT_EQ(fused->size(), 1U);
  EXPECT_DOUBLE_EQ(fused->front().score, 2.0 / 61.0);
}

TEST(ReciprocalRankFusion, RepeatedKeyCountsOnceAtItsBetterPosition) {
  auto fused = reciprocal_rank_fusion({{"lexical", {"a", "b", "c", "d", "e", "a"}}}, 60.0);
  ASSERT_TRUE(fused.has_value());
  ASSERT_EQ(fused->size(), 5U);
  EXPECT_EQ(fused->front().key, "a");
  EXPECT_EQ(fused->front().score, 1.0 / 61.0);
  EXPECT_EQ(fused->front().arms, Keys{"lexical"});
}

TEST(ReciprocalRankFusion, EqualScoresComeOutInByteOrderOfTheKey) {
  // Each key first in one arm: all tie, so the byte order decides ("B" < "a" < "b").
  auto fused = reciprocal_rank_fusion({{"one", {"b"}}, {"two", {"a"}}, {"three", {"B"}}, {"four", {"b:2", "a"}}}, 60.0);
  ASSERT_TRUE(fused.has_value());
  Keys order;
  for (const auto& f : *fused) order.push_back(f.key);
  EXPECT_EQ(order, (Keys{"a", "B", "b", "b:2"}));
  EXPECT_GT((*fused)[0].score, (*fused)[1].score);
}

TEST(ReciprocalRankFusion, NoArmsOrEmptyArmsGiveAnEmptyRanking) {
  for (const auto& arms : {std::vector<FusionArm>{}, std::vector<FusionArm>{{"lexical", {}}, {"dense", {}}}}) {
    auto fused = reciprocal_rank_fusion(arms, 60.0);
    ASSERT_TRUE(fused.has_value());
    EXPECT_TRUE(fused->empty());
  }
}

TEST(ReciprocalRankFusion, RefusesNonPositiveAndNaNK) {
  for (double k : {0.0, -0.0, -1.0, -std::numeric_limits<double>::infinity(), std::nan("")}) {
    auto fused = reciprocal_rank_fusion({{"lexical", {"a"}}}, k);
    ASSERT_FALSE(fused.has_value()) << k;
    EXPECT_EQ(fused.error(), FusionError::NonPositiveK);
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo

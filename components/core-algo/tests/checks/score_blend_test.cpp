/*
 * Checks the two steps that refine answer scores: picking the positions of the four best first
 * scores, and mixing the second scores for those positions back in. The list of positions links
 * the steps, since the second scores must come in the same order as the positions they belong to.
 * The blend returns either the full list of scores or an error text, and the last test runs both
 * steps in a row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core-algo/checks/score_blend.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Infinities and NaN are in the table because a plain "less than" gives no usable order once a NaN
// is among the scores.
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ChecksScoreBlend, TopScoreIndices) {
  struct Case {
    const char* name;
    std::vector<double> scores;
    std::vector<std::size_t> want;
  };
  // The rows fix a total order: positive NaN, plus infinity, finite values, minus infinity,
  // negative NaN, with 0.0 above -0.0. In the negative NaN row position 0 is missing from the
  // result because only four of five are kept.
  const Case cases[] = {
      {"ties keep position order, four kept", {0.2, 0.9, 0.9, 0.1, 0.5}, {1, 2, 4, 0}},
      {"three scores", {0.1, 0.3, 0.2}, {1, 2, 0}},
      {"one score", {-3.0}, {0}},
      {"no scores", {}, {}},
      {"positive NaN first", {0.5, kInf, kNaN, 0.7}, {2, 1, 3, 0}},
      {"negative NaN last", {-kNaN, -kInf, 0.0, 1.0, 2.0}, {4, 3, 2, 1}},
      {"plus zero above minus zero", {-0.0, 0.0}, {1, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(top_score_indices(c.scores), c.want) << c.name;
}

TEST(ChecksScoreBlend, Blend) {
  struct Case {
    const char* name;
    std::vector<double> first;
    std::vector<std::size_t> indices;
    std::vector<double> checked;
    std::vector<double> want;
  };
  // Each first score counts half, and each second score adds its own half at its position. In the
  // first row 0.8 and 0.2 give 0.4 + 0.1 = 0.5, and 0.4 without a second score drops to 0.2. For
  // the position listed twice, 0.3 + 0.2 + 0.5 = 1.0.
  const Case cases[] = {
      {"one re-checked", {0.8, 0.4}, {0}, {0.2}, {0.5, 0.2}},
      {"nothing re-checked halves all", {1.0, -0.5}, {}, {}, {0.5, -0.25}},
      {"a position twice gets both halves", {0.2, 0.6}, {1, 1}, {0.4, 1.0}, {0.1, 1.0}},
      {"empty lists", {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    auto got = blend_answer_check_scores(c.first, c.indices, c.checked);
    // The error text is read only when the assertion fails, and the assertion must come before the
    // result is dereferenced below.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    ASSERT_EQ(got->size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < c.want.size(); ++i) EXPECT_DOUBLE_EQ((*got)[i], c.want[i]) << c.name << " at " << i;
  }
}

TEST(ChecksScoreBlend, BlendErrors) {
  struct Case {
    const char* name;
    std::vector<double> first;
    std::vector<std::size_t> indices;
    std::vector<double> checked;
    const char* message;
  };
  // The texts are compared whole. In the second row position 9 is out of range as well, but the
  // count error must win.
  const Case cases[] = {
      {"count mismatch", {0.1, 0.2, 0.3}, {0, 1}, {0.5}, "answer check returned 1 scores for 2 sentences"},
      {"count checked before range", {0.1}, {9}, {}, "answer check returned 0 scores for 1 sentences"},
      {"out of range", {0.1, 0.2, 0.3, 0.4, 0.5}, {0, 7}, {0.5, 0.5}, "answer check candidate 7 out of range"},
      {"just past the end", {0.1, 0.2}, {2}, {0.5}, "answer check candidate 2 out of range"},
  };
  for (const Case& c : cases) {
    auto got = blend_answer_check_scores(c.first, c.indices, c.checked);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.message) << c.name;
  }
}

// The scorer's own order: re-check the top four, then blend; the top list
// of the same scores is always in range.
TEST(ChecksScoreBlend, TopFourFeedTheBlend) {
  const std::vector<double> first = {0.1, 0.9, 0.3, 0.7, 0.5, 0.2};
  std::vector<std::size_t> top = top_score_indices(first);
  ASSERT_EQ(top, (std::vector<std::size_t>{1, 3, 4, 2}));
  // These follow the order of top, not of first: 1.0 belongs to position 1, giving 0.45 + 0.5 =
  // 0.95, and 0.25 belongs to position 2, giving 0.15 + 0.125 = 0.275. Positions 0 and 5 are only
  // halved.
  std::vector<double> checked = {1.0, 0.0, 0.5, 0.25};
  auto got = blend_answer_check_scores(first, top, checked);
  ASSERT_TRUE(got.has_value());
  const std::vector<double> want = {0.05, 0.95, 0.275, 0.35, 0.5, 0.1};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_DOUBLE_EQ((*got)[i], want[i]) << i;
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo

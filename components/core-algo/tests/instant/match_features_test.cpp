/*
 * Checks the per-passage features that relate a question, a ranked passage list and an answer
 * outcome. passage_match_features returns one record per passage, in passage order: rank, relative
 * score and question coverage come from the retrieval side, while the sentence score and answer
 * fields are filled from the outcome. The join between answer and passages goes through labels, so
 * the shared fixtures deliberately repeat some.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core-algo/instant/match_features.hpp"
#include "instant_fixtures.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

using instant_test::passage;

// The first and third passages share the label c1, which shows whether code matches by label or by
// index.
const std::vector<InstantAnswerPassage> kPassages = {
    passage("c1", "s/deploy.md", "The deploy pipeline runs nightly."),
    passage("c2", "s/notes.md", "Unrelated notes about lunch."),
    passage("c1", "s/deploy.md", "Deploy pipeline copy."),
};

// The scores are not in passage order, c2 occurs twice and 1.4 lies above the valid range, so
// lookup, duplicate handling and clamping are all exercised. The index may point past kPassages on
// purpose.
InstantAnswer answer_at(std::size_t index) {
  InstantAnswer a;
  a.answer.text = "The deploy pipeline runs nightly.";
  a.answer.passage_index = index;
  a.local_sufficiency = 0.7;
  a.passage_scores = {{"c2", 1.4}, {"c1", 0.6}, {"c2", 0.1}};
  return a;
}

TEST(PassageMatchFeatures, EmptyPassagesGiveEmptyList) {
  const double scores[] = {0.5};
  EXPECT_TRUE(passage_match_features("deploy?", {}, scores, answer_at(0)).empty());
}

TEST(PassageMatchFeatures, RankAndRelativeScore) {
  struct Case {
    std::vector<double> scores;
    std::vector<double> relative;
  };
  // Each score is divided by the first passage's score, not by the highest: 0.4 / 0.8 = 0.5, and
  // 0.9 / 0.8 = 1.125 is capped at 1. A first score of zero or below gives 0 throughout, and a
  // passage without a score gets 0.
  const Case cases[] = {
      {{0.8, 0.4, 0.9}, {1.0, 0.5, 1.0}},
      {{0.0, 0.4, 0.9}, {0.0, 0.0, 0.0}},
      {{-1.0, 0.4, 0.9}, {0.0, 0.0, 0.0}},
      {{0.8, 0.4}, {1.0, 0.5, 0.0}},
      {{}, {0.0, 0.0, 0.0}},
  };
  for (const auto& c : cases) {
    auto f = passage_match_features("deploy pipeline", kPassages, c.scores, NoInstantAnswer{});
    ASSERT_EQ(f.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      // Rank weight depends on position alone, so the third passage gets 1/3 even where its score
      // is the highest.
      EXPECT_DOUBLE_EQ(f[i].rank_weight, 1.0 / static_cast<double>(i + 1));
      EXPECT_DOUBLE_EQ(f[i].relative_score, c.relative[i]) << i;
    }
  }
}

TEST(PassageMatchFeatures, AnswerFieldsFollowLabels) {
  const double scores[] = {0.9, 0.5, 0.4};
  auto f = passage_match_features("When does the deploy pipeline run?", kPassages, scores, answer_at(0));
  ASSERT_EQ(f.size(), 3u);
  // Both passages labelled c1 count as the answer passage.
  EXPECT_EQ(f[0].is_answer_passage, 1.0);
  EXPECT_EQ(f[2].is_answer_passage, 1.0);
  EXPECT_EQ(f[0].answer_sufficiency, 0.7);
  EXPECT_EQ(f[1].is_answer_passage, 0.0);
  EXPECT_EQ(f[1].answer_sufficiency, 0.0);
  // First matching label wins; scores clamp to [0, 1].
  EXPECT_EQ(f[0].sentence_score, 0.6);
  EXPECT_EQ(f[1].sentence_score, 1.0);
  EXPECT_EQ(f[1].has_sentence_score, 1.0);

  InstantAnswer led = answer_at(0);
  // The leading part points at passage 1 while the main answer points at passage 0, so a passage
  // used for the leading part must count too.
  led.answer.leading_part = std::make_shared<AnswerText>(AnswerText{"Lunch", 1, nullptr});
  auto g = passage_match_features("deploy", kPassages, scores, led);
  EXPECT_EQ(g[1].is_answer_passage, 1.0);
  // An index beyond the list contributes nothing.
  auto h = passage_match_features("deploy", kPassages, scores, answer_at(9));
  EXPECT_EQ(h[0].is_answer_passage, 0.0);
  // Sentence scores are looked up by label and so survive an invalid passage index.
  EXPECT_EQ(h[0].has_sentence_score, 1.0);
}

TEST(PassageMatchFeatures, NoAnswerOrFailureZeroesAnswerFields) {
  const double scores[] = {0.9, 0.5, 0.4};
  const InstantAnswerOutcome outcomes[] = {NoInstantAnswer{}, InstantAnswerFailure{"boom", std::nullopt}};
  for (const auto& outcome : outcomes) {
    auto f = passage_match_features("deploy pipeline", kPassages, scores, outcome);
    for (const auto& r : f) {
      EXPECT_EQ(r.sentence_score + r.has_sentence_score + r.is_answer_passage + r.answer_sufficiency, 0.0);
      // The retrieval-side features must remain even when there is no answer to join.
      EXPECT_GT(r.rank_weight, 0.0);
    }
    EXPECT_DOUBLE_EQ(f[0].question_coverage, 1.0);
    EXPECT_DOUBLE_EQ(f[1].question_coverage, 0.0);
  }
}

TEST(PassageMatchFeatures, QuestionCoverageCountsDistinctTokens) {
  const double scores[] = {1.0};
  auto once = passage_match_features("deploy lunch", kPassages, scores, NoInstantAnswer{});
  auto twice = passage_match_features("deploy deploy deploy lunch", kPassages, scores, NoInstantAnswer{});
  // The first passage holds "deploy" but not "lunch", so coverage is 1/2. Counting repeats would
  // make the second question 3/4.
  EXPECT_DOUBLE_EQ(once[0].question_coverage, 0.5);
  EXPECT_DOUBLE_EQ(twice[0].question_coverage, 0.5);
  auto none = passage_match_features("", kPassages, scores, NoInstantAnswer{});
  // An empty question covers nothing here, unlike question_term_coverage, which gives 1.0 when
  // there are no terms.
  for (const auto& r : none) EXPECT_EQ(r.question_coverage, 0.0);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo

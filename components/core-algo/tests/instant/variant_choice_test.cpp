#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core-algo/instant/answer_variant_choice.hpp"
#include "core-algo/instant/candidate_sentences.hpp"
#include "instant_fixtures.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

using instant_test::passage;

constexpr std::string_view kAnchorText = "Project Atlas is run by Maria Lopez.";
constexpr std::string_view kBridgeText = "Maria Lopez leads the platform team.";
constexpr std::string_view kOtherText = "Atlas ships in May with Maria Lopez as owner.";

const std::vector<InstantAnswerPassage> kPassages = {
    passage("a", "s/atlas.md", kAnchorText),
    passage("b", "s/people.md", kBridgeText),
    passage("c", "s/plan.md", kOtherText),
};

SentenceSpan span_of(std::string label, std::string_view text) {
  return SentenceSpan{std::move(label), std::string(text), 0, text.size(), 0};
}

CandidateSentence top_candidate() {
  CandidateSentence c = instant_test::candidate("a", std::string(kAnchorText));
  c.end = kAnchorText.size();
  c.display = c.text;
  return c;
}

AnswerVariant variant(SentenceSpan anchor, SentenceSpan bridge, bool extra = false) {
  AnswerVariant v;
  v.anchor_sentence = std::move(anchor);
  v.bridge_sentence = std::move(bridge);
  v.bridge_term = "Maria Lopez";
  v.text = v.anchor_sentence.text + " " + v.bridge_sentence.text;
  v.bridge_from_extra_passage = extra;
  return v;
}

AnswerVariant from_top(bool extra = false) { return variant(span_of("a", kAnchorText), span_of("b", kBridgeText), extra); }
// Neither part is the top candidate.
AnswerVariant elsewhere() { return variant(span_of("c", kOtherText), span_of("b", kBridgeText)); }

TEST(AnswerVariantChoice, NothingWithoutMatchingScores) {
  std::vector<AnswerVariant> none;
  EXPECT_FALSE(choose_answer_variant(kPassages, "Who runs Atlas?", none, {}, 0.5, 0.1, top_candidate()));
  std::vector<AnswerVariant> one = {from_top()};
  const double two[] = {0.9, 0.9};
  EXPECT_FALSE(choose_answer_variant(kPassages, "Who runs Atlas?", one, two, 0.5, 0.1, top_candidate()));
  EXPECT_EQ(one.size(), 1u);
}

TEST(AnswerVariantChoice, MarginsDecideAcceptance) {
  struct Case {
    const char* name;
    AnswerVariant v;
    double score;
    double best;
    bool taken;
  };
  const Case cases[] = {
      {"exactly base margin", from_top(), 0.52, 0.5, false},
      {"above base margin", from_top(), 0.5201, 0.5, true},
      {"extra passage below", from_top(true), 0.6, 0.5, false},
      {"extra passage above", from_top(true), 0.6001, 0.5, true},
      {"ceiling drops margin for the top candidate", from_top(), 0.995, 0.99, true},
      {"ceiling kept elsewhere", elsewhere(), 0.995, 0.99, false},
      {"not above best", elsewhere(), 0.5, 0.5, false},
  };
  for (const auto& c : cases) {
    std::vector<AnswerVariant> vs = {c.v};
    const double scores[] = {c.score};
    auto got = choose_answer_variant(kPassages, "Who runs Atlas?", vs, scores, c.best, 0.1, top_candidate());
    EXPECT_EQ(got.has_value(), c.taken) << c.name;
    EXPECT_TRUE(vs.empty()) << c.name;  // the judged variant is always taken out
    if (got) {
      EXPECT_EQ(got->second, c.score) << c.name;
    }
  }
}

TEST(AnswerVariantChoice, RoleQuestionDropsMargin) {
  const char* questions[] = {"Who is the lead of Atlas?", "Who is the platform team for Atlas?"};
  for (const char* q : questions) {
    std::vector<AnswerVariant> vs = {from_top()};
    const double scores[] = {0.505};
    EXPECT_TRUE(choose_answer_variant(kPassages, q, vs, scores, 0.5, 0.1, top_candidate())) << q;
  }
}

TEST(AnswerVariantChoice, TieJudgesFirstAndOrdersParts) {
  std::vector<AnswerVariant> vs = {from_top(), elsewhere(), from_top(true)};
  const double scores[] = {0.9, 0.9, 0.3};
  auto got = choose_answer_variant(kPassages, "Who runs Atlas?", vs, scores, 0.5, 0.1, top_candidate());
  ASSERT_TRUE(got);
  // The last variant moved into the chosen one's slot.
  ASSERT_EQ(vs.size(), 2u);
  EXPECT_TRUE(vs[0].bridge_from_extra_passage);
  EXPECT_EQ(vs[1].anchor_sentence.source, "c");
  // The name ends the anchor and opens the bridge: the anchor leads.
  EXPECT_EQ(joined_answer_text(got->first), std::string(kAnchorText) + "\n" + std::string(kBridgeText));
  EXPECT_EQ(got->first.passage_index, 1u);

  // A term in neither part: both positions 0, the anchor leads.
  std::vector<AnswerVariant> absent = {from_top()};
  absent[0].bridge_term = "Nobody";
  const double one[] = {0.9};
  auto tied = choose_answer_variant(kPassages, "Who runs Atlas?", absent, one, 0.5, 0.1, top_candidate());
  ASSERT_TRUE(tied);
  ASSERT_TRUE(tied->first.leading_part);
  EXPECT_EQ(tied->first.leading_part->passage_index, 0u);
}

TEST(AnswerVariantChoice, OffTopicHeadingLowersBarToSecondScore) {
  constexpr std::string_view text = "# Release Calendar\nthe rollout starts after review.";
  const std::vector<InstantAnswerPassage> passages = {passage("h", "s/cal.md", text),
                                                      passage("b", "s/people.md", kBridgeText)};
  CandidateSentence top = instant_test::candidate("h", "the rollout starts after review.");
  top.start = text.find("the rollout");
  top.end = text.size();
  top.display = top.text;
  AnswerVariant v = variant(SentenceSpan{"h", top.text, top.start, top.end, 0}, span_of("b", kBridgeText));
  v.text = "the rollout starts after review. Maria Lopez leads the platform team.";
  std::vector<AnswerVariant> vs = {v};
  const double scores[] = {0.4};
  // Bar: second score 0.1 plus the base margin; the best score 0.5 is not needed.
  EXPECT_TRUE(choose_answer_variant(passages, "Who leads the platform team?", vs, scores, 0.5, 0.1, top));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo

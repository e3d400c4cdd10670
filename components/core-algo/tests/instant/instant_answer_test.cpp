/*
 * Runs the whole answer builder against scripted scorers, so each decision follows from known
 * scores. The builder takes candidates from the passages, has them scored in a first call, and may
 * ask for further calls to score assembled variants or list lines. The scorers record the texts of
 * each call, which lets the cases check what was asked as well as what came back. Results are one
 * of three kinds: an answer, no answer, or a failure that can carry a fallback.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core-algo/instant/candidate_sentences.hpp"
#include "core-algo/instant/instant_answer.hpp"
#include "instant_fixtures.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

using instant_test::passage;

// Records every call; answers with a fixed list or a count of equal scores.
struct FakeScorer {
  // One inner list per call, with the texts in the order the builder sent them.
  std::vector<std::vector<std::string>> calls;
  std::optional<std::string> error;
  int drop = 0;  // scores fewer than texts

  SentenceScorer fn() {
    // The lambda keeps a pointer to this object, so the scorer must stay alive and in place while
    // the builder uses it.
    return [this](std::string_view, std::span<const std::string> texts) -> Result<std::vector<double>> {
      // Recorded before the error check, so a call that fails is counted too.
      calls.emplace_back(texts.begin(), texts.end());
      if (error) return fail(*error);
      std::vector<double> out;
      // Scores fall by 0.1 from 0.9, which makes the first text the best. With drop at 1 and four
      // texts the loop stops after i = 2 and returns three scores.
      for (std::size_t i = 0; i + drop < texts.size(); ++i) out.push_back(0.9 - 0.1 * static_cast<double>(i));
      return out;
    };
  }
};

// One passage with four sentences that all repeat "deploy pipeline", so a question about it yields
// four candidates.
const std::vector<InstantAnswerPassage> kFour = {
    passage("p1", "docs/deploy.md",
            "The deploy pipeline runs every night at two. The deploy pipeline pushes images to the registry. "
            "The deploy pipeline sends a report to the team. The deploy pipeline retries failed steps twice."),
};

TEST(InstantAnswerBuilder, NoPassagesOrZeroLimitNeverCallsScorer) {
  FakeScorer s;
  // Both early exits, no passages and a limit of 0, give "no answer" and not a failure. The scorer
  // is not called, so no model work is spent on them.
  EXPECT_TRUE(std::holds_alternative<NoInstantAnswer>(build_instant_answer("When does the deploy run?", {}, 5, false, s.fn())));
  EXPECT_TRUE(std::holds_alternative<NoInstantAnswer>(build_instant_answer("When does the deploy run?", kFour, 0, false, s.fn())));
  EXPECT_TRUE(s.calls.empty());
}

TEST(InstantAnswerBuilder, FirstScoringFailuresCarryFallback) {
  const std::string question = "What does the deploy pipeline do?";
  FakeScorer counter;
  counter.drop = 1;
  auto got = build_instant_answer(question, kFour, 5, false, counter.fn());
  ASSERT_EQ(counter.calls.size(), 1u);
  ASSERT_EQ(counter.calls[0].size(), 4u);
  auto* failure = std::get_if<InstantAnswerFailure>(&got);
  ASSERT_NE(failure, nullptr);
  // The count is checked before any score is used, since with one missing there is no telling
  // which sentence each score belongs to.
  EXPECT_EQ(failure->message, "reranker returned 3 scores for 4 sentences");
  auto candidates = candidate_sentences(kFour, question, 8);
  ASSERT_FALSE(candidates.empty());
  // The fallback is the first candidate in the order before scoring, so it needs nothing from the
  // scorer that failed.
  EXPECT_EQ(failure->fallback, answer_text_of_candidate(kFour, candidates.front(), question));
  // Two empty optionals would also compare equal above, so this makes sure that there really is a
  // fallback.
  ASSERT_TRUE(failure->fallback);

  FakeScorer broken;
  broken.error = "model not loaded";
  auto err = build_instant_answer(question, kFour, 5, false, broken.fn());
  ASSERT_TRUE(std::holds_alternative<InstantAnswerFailure>(err));
  EXPECT_EQ(std::get<InstantAnswerFailure>(err).message, "model not loaded");
  // One call shows that the builder does not try again after an error and starts no later step.
  // The scorer's own message is passed on unchanged.
  EXPECT_EQ(broken.calls.size(), 1u);
}

TEST(InstantAnswerBuilder, SingleCandidateHasFullMargin) {
  const std::vector<InstantAnswerPassage> one = {
      passage("p1", "docs/deploy.md", "The deploy pipeline runs every night at two o'clock."),
  };
  FakeScorer s;
  auto got = build_instant_answer("When does the deploy pipeline run?", one, 5, false, s.fn());
  auto* a = std::get_if<InstantAnswer>(&got);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(s.calls.at(0).size(), 1u);
  EXPECT_DOUBLE_EQ(a->best_score, 0.9);
  // With no runner-up the second score counts as 0, so the margin is (0.9 - 0) / 0.9 = 1.
  EXPECT_EQ(a->second_score, 0.0);
  EXPECT_DOUBLE_EQ(a->margin, 1.0);
  EXPECT_EQ(a->answer_score, a->best_score);
  EXPECT_EQ(a->answer.passage_index, 0u);
  EXPECT_NE(a->answer.text.find("every night"), std::string::npos);
  ASSERT_EQ(a->passage_scores.size(), 1u);
  EXPECT_EQ(a->passage_scores[0].first, "p1");
  EXPECT_FALSE(a->requires_strong_best_score);
  EXPECT_TRUE(a->single_question);
  // The stored features must be the ones behind the stored score, so scoring them again has to
  // give the same number exactly.
  EXPECT_EQ(a->local_sufficiency, score_local_sufficiency(a->sufficiency_features));
}

TEST(InstantAnswerBuilder, MultilingualAndScriptFlags) {
  const std::vector<InstantAnswerPassage> one = {
      passage("p1", "docs/deploy.md", "The deploy pipeline runs every night at two o'clock."),
  };
  FakeScorer s;
  // The flag set to true is the one difference from the single-candidate case, so the stricter
  // demand on the best score comes from it.
  auto multi = build_instant_answer("When does the deploy pipeline run?", one, 5, true, s.fn());
  ASSERT_TRUE(std::holds_alternative<InstantAnswer>(multi));
  const auto& m = std::get<InstantAnswer>(multi);
  EXPECT_TRUE(m.requires_strong_best_score);
  // 0.9 is well below the strong-score bar, so the answer is never confident.
  EXPECT_LT(m.sufficiency_features.score_logit, 0.4);
  EXPECT_FALSE(m.is_confident());
  // An answer that is not confident here is also marked for refinement, so callers can see that
  // more work is wanted.
  EXPECT_TRUE(m.needs_refinement);
}

TEST(InstantAnswerBuilder, ComparisonPairIsCheckedAsTheAnswer) {
  const std::string question = "difference between tcp and udp";
  const std::vector<InstantAnswerPassage> ps = {
      passage("n1", "docs/net.md", "Intro here. UDP is light. Filler text. TCP is heavy. Filler again."),
  };
  FakeScorer s;
  auto got = build_instant_answer(question, ps, 5, false, s.fn());
  auto* a = std::get_if<InstantAnswer>(&got);
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->comparison_pair);
  EXPECT_FALSE(a->heading_answer);
  // The parts follow the order of the question, tcp before udp, and are joined by a space.
  EXPECT_EQ(a->answer.text, "UDP is light. TCP is heavy.");
  // The features describe the pair text that is shown, not the sentence it replaced.
  EXPECT_EQ(a->sufficiency_features.term_coverage, question_term_coverage(question, a->answer.text));
  EXPECT_EQ(a->sufficiency_features.complete_sentence, 1.0);
  EXPECT_EQ(a->local_sufficiency, score_local_sufficiency(a->sufficiency_features));
}

// The first call scores candidates by whether they name billing; the
// second (the assembled variants) gives every variant one score, or fails.
struct VariantScorer {
  // Left empty, it makes every call after the first fail.
  std::optional<double> variant_score;
  std::vector<std::vector<std::string>> calls;

  SentenceScorer fn() {
    return [this](std::string_view, std::span<const std::string> texts) -> Result<std::vector<double>> {
      calls.emplace_back(texts.begin(), texts.end());
      // Tells the calls apart by count alone: the call has just been recorded, so a size of 1
      // means the candidates are being scored.
      if (calls.size() == 1) {
        std::vector<double> out;
        // In the cases below this puts the sentence about the billing service on top at 0.6 and
        // the other at 0.3.
        for (const std::string& t : texts) out.push_back(t.find("billing") != std::string::npos ? 0.6 : 0.3);
        return out;
      }
      if (!variant_score) return fail("reranker busy");
      return std::vector<double>(texts.size(), *variant_score);
    };
  }
};

TEST(InstantAnswerBuilder, AssembledVariantReplacesTheAnswerOnlyAboveItsMargin) {
  // Neither passage answers the question alone. The first ties the service to Orion and the second
  // says who leads Orion, so the shared name is the link between them.
  const std::vector<InstantAnswerPassage> ps = {
      passage("a", "docs/billing.md", "The billing service is run by Orion."),
      passage("b", "docs/orion.md", "Orion is led by Mara Quist."),
  };
  const std::string single = "The billing service is run by Orion.";
  const std::string two_part = "The billing service is run by Orion.\nOrion is led by Mara Quist.";
  struct Case {
    const char* name;
    std::optional<double> variant_score;
    std::string joined;
    double best;
    double second;
  };
  const Case cases[] = {
      // The anchor is the top candidate: the bar is 0.6 + 0.02.
      {"well above the margin", 0.9, two_part, 0.9, 0.6},
      {"just above the margin", 0.6201, two_part, 0.6201, 0.6},
      {"within the margin", 0.61, single, 0.6, 0.3},
      {"variant scoring fails", std::nullopt, single, 0.6, 0.3},
  };
  for (const auto& c : cases) {
    VariantScorer s{c.variant_score, {}};
    auto got = build_instant_answer("Who leads the billing service?", ps, 5, false, s.fn());
    auto* a = std::get_if<InstantAnswer>(&got);
    ASSERT_NE(a, nullptr) << c.name;
    // A second call has to exist before its texts are read below.
    ASSERT_GE(s.calls.size(), 2u) << c.name;
    // Both orders of the pair are offered, joined by a space for scoring. They get the same score,
    // and the expected answer is the first order, so a tie keeps the earlier variant.
    EXPECT_EQ(s.calls[1], (std::vector<std::string>{"The billing service is run by Orion. Orion is led by Mara Quist.",
                                                    "Orion is led by Mara Quist. The billing service is run by Orion."}))
        << c.name;
    EXPECT_EQ(joined_answer_text(a->answer), c.joined) << c.name;
    EXPECT_DOUBLE_EQ(a->best_score, c.best) << c.name;
    // When a variant wins, the old best of 0.6 becomes the second score. When it loses or its
    // scoring fails, the first scores of 0.6 and 0.3 stay.
    EXPECT_DOUBLE_EQ(a->second_score, c.second) << c.name;
    // For 0.9 the margin is 0.3 / 0.9, about 0.33. For 0.6201 it is about 0.03, so a narrow win is
    // also reported as a narrow one. The single answer keeps 0.3 / 0.6 = 0.5.
    EXPECT_DOUBLE_EQ(a->margin, std::min((c.best - c.second) / c.best, 1.0)) << c.name;
    EXPECT_EQ(a->answer_score, a->best_score) << c.name;
  }
}

TEST(InstantAnswerBuilder, VariantBelowTheOldBestWinsUnderAnOffTopicHeading) {
  // The top candidate sits under a heading about something else and names
  // nothing, so a variant need only beat the runner-up.
  const std::vector<InstantAnswerPassage> ps = {
      passage("a", "docs/notes.md", "## Project Falcon\n\nThe billing service is run by the platform group.\n"),
      passage("b", "docs/pager.md", "Orion pages the billing service at night."),
      passage("c", "docs/people.md", "Orion is led by Mara Quist."),
  };
  std::vector<std::vector<std::string>> calls;
  SentenceScorer scorer = [&](std::string_view, std::span<const std::string> texts) -> Result<std::vector<double>> {
    calls.emplace_back(texts.begin(), texts.end());
    std::vector<double> out;
    // The variant score of 0.5 lies between the runner-up at 0.4 and the top at 0.6. It would lose
    // against the usual bar, so a win proves that the lower bar was applied.
    for (const std::string& t : texts) {
      if (calls.size() > 1) out.push_back(0.5);
      else if (t.find("platform") != std::string::npos) out.push_back(0.6);
      else if (t.find("pages") != std::string::npos) out.push_back(0.4);
      else out.push_back(0.1);
    }
    return out;
  };
  auto got = build_instant_answer("Who leads the billing service?", ps, 5, false, scorer);
  auto* a = std::get_if<InstantAnswer>(&got);
  ASSERT_NE(a, nullptr);
  ASSERT_GE(calls.size(), 2u);
  // The answer is built from the runner-up and the passage that Orion leads to. The old top
  // sentence is gone from it.
  EXPECT_EQ(joined_answer_text(a->answer), "Orion pages the billing service at night.\nOrion is led by Mara Quist.");
  EXPECT_DOUBLE_EQ(a->best_score, 0.5);
  EXPECT_DOUBLE_EQ(a->second_score, 0.6);
  // The displaced top score is higher than the new best, so the margin is -0.1 / 0.5 = -0.2. It is
  // not raised to zero.
  EXPECT_DOUBLE_EQ(a->margin, (0.5 - 0.6) / 0.5);
}

TEST(InstantAnswerBuilder, ListLinesLeaveTableRowsOut) {
  // The top list sits under an off-topic heading, so the list step scores
  // every line under the question's own headings: the bullet lines there,
  // never the rows of a table under one of them.
  const std::vector<InstantAnswerPassage> ps = {
      passage("a", "docs/ops.md",
              "## Release Steps\n\n- Build the Kubernetes release image\n- Push the Kubernetes release image\n\n"
              "## Kubernetes Regions\n\n| Region | Window |\n|---|---|\n| eu-west | nightly |\n\n"
              "## Kubernetes Notes\n\n- Kubernetes clusters run in two regions.\n- Kubernetes upgrades happen monthly.\n"),
  };
  std::vector<std::vector<std::string>> calls;
  SentenceScorer scorer = [&](std::string_view, std::span<const std::string> texts) -> Result<std::vector<double>> {
    calls.emplace_back(texts.begin(), texts.end());
    std::vector<double> out;
    for (const std::string& t : texts) {
      // Puts a bullet under "Release Steps" on top. That heading shares no word with the question,
      // although the bullet itself names Kubernetes.
      if (calls.size() == 1) out.push_back(t.find("Push the Kubernetes release") != std::string::npos ? 0.9 : 0.1);
      else if (calls.size() == 2) out.push_back(t.find('|') != std::string::npos ? 0.95 : t.find("upgrades") != std::string::npos ? 0.8 : 0.5);
      else out.push_back(0.0);
    }
    return out;
  };
  auto got = build_instant_answer("What do we do with Kubernetes?", ps, 5, false, scorer);
  auto* a = std::get_if<InstantAnswer>(&got);
  ASSERT_NE(a, nullptr);
  ASSERT_GE(calls.size(), 2u);
  // Looks at what was sent for scoring, so a row is caught even if it would not have ended up in
  // the answer.
  for (const std::string& line : calls[1]) EXPECT_EQ(line.find('|'), std::string::npos) << line;
  // Lines are scored with their heading in front and the bullet mark kept, so the scorer sees what
  // the line is about.
  EXPECT_NE(std::ranges::find(calls[1], "Kubernetes Notes: - Kubernetes upgrades happen monthly."), calls[1].end());
  EXPECT_NE(a->answer.text.find("Kubernetes upgrades happen monthly."), std::string::npos) << a->answer.text;
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo

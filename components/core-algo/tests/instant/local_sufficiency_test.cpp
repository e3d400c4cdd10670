/*
 * Checks how an answer is judged against its question and the retrieval scores.
 * assess_local_sufficiency turns these inputs into features; score_local_sufficiency weighs the
 * features, squashes the sum with a sigmoid and maps it through a calibration curve. The tests
 * follow that path from question terms to the final score. Several expected values are copied from
 * the weights and knots of LOCAL_SUFFICIENCY_MODEL, so new model numbers need new constants here.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core-algo/instant/local_sufficiency.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

TEST(LocalSufficiency, QuestionTermsAndCoverage) {
  // A question made of filler words leaves no terms, and its coverage then counts as full instead
  // of dividing by zero.
  EXPECT_TRUE(question_terms("What is it?").empty());
  EXPECT_DOUBLE_EQ(question_term_coverage("What is it?", "anything"), 1.0);
  // A repeated term is kept once, at its first position, and its ending is left alone: "configs"
  // stays plural.
  EXPECT_EQ(question_terms("Where does the deploy job deploy configs?"),
            (std::vector<std::string>{"deploy", "job", "configs"}));
  EXPECT_DOUBLE_EQ(question_term_coverage("configuration", "see config"), 1.0);
  // Different endings still match, as "deploys" does with "deployment". Coverage is matched terms
  // over all terms, so one of two gives 0.5 below.
  EXPECT_DOUBLE_EQ(question_term_coverage("deploys", "the deployment"), 1.0);
  EXPECT_DOUBLE_EQ(question_term_coverage("deploys rollback", "the deployment"), 0.5);
}

struct EvidenceCase {
  const char* question;
  const char* answer;
  double expected;
};

TEST(LocalSufficiency, EvidenceMatchesQuestionWording) {
  // A 1 means the answer holds the kind of evidence the question calls for. The digit 3 counts as
  // a number but the word "Three" does not; load_config is no evidence when the question already
  // names it; two arrow-joined steps are too few, three are enough. A "why" question makes no such
  // demand, so even "no idea" gets 1.
  const EvidenceCase cases[] = {
      {"How many replicas run?", "Three replicas run in production.", 0},
      {"How many replicas run?", "3 replicas", 1},
      {"Which function loads the config?", "load_config reads the file", 1},
      {"Which function calls load_config?", "load_config is called at start-up", 0},
      {"Which function parses?", "parseHeader does it", 1},
      {"Which function parses?", "parse_it does it", 1},
      {"Which function parses?", "a_b does it", 0},
      {"Where is the key stored?", "In config/keys.yaml.", 1},
      {"Where is the key stored?", "In settings.json.", 1},
      {"Where is the key stored?", "In the vault.", 0},
      {"What are the steps?", "Install, configure, run.", 1},
      {"What are the steps?", "build -> test", 0},
      {"What are the steps?", "build -> test -> ship", 1},
      {"What are the steps?", "1. Install\r\n2. Run", 1},
      {"What are the steps?", "2024. Release", 0},
      {"Why did it fail?", "no idea", 1},
      {"How many files are in which folder?", "in the vault", 0},
  };
  for (const auto& c : cases) {
    SufficiencyInput in;
    in.question = c.question;
    in.answer_text = c.answer;
    EXPECT_EQ(assess_local_sufficiency(in).evidence_present, c.expected) << c.question << " / " << c.answer;
  }
  // The question asks both "how many" and "which folder", and the number wins. The 0 in the last
  // row cannot show this by itself, because "in the vault" also fails as a location.
  EXPECT_EQ(expected_evidence("How many files are in which folder?"), ExpectedEvidence::Number);
}

TEST(LocalSufficiency, ScoreMarginAndAgreement) {
  SufficiencyInput in;
  in.question = "What is it?";
  in.answer_text = "It is a thing.";
  in.answer_path = "s/a.md";
  in.best_score = 0.0;
  in.second_score = 0.0;
  // With both scores at zero the margin must come out as 0 rather than 0/0.
  EXPECT_EQ(assess_local_sufficiency(in).margin, 0.0);
  EXPECT_EQ(assess_local_sufficiency(in).source_agreement, 0.0);
  in.best_score = 1.0;
  // The plain logit of 1.0 is infinite, so the feature has to be bounded.
  EXPECT_DOUBLE_EQ(assess_local_sufficiency(in).score_logit, 1.0);
  in.best_score = 0.5;
  in.second_score = 0.25;
  in.passage_paths = {"s/a.md", "s/b.md", "s/a.md"};
  // The margin is relative to the best score, (0.5 - 0.25) / 0.5 = 0.5, and two of the three paths
  // equal answer_path.
  auto f = assess_local_sufficiency(in);
  EXPECT_NEAR(f.score_logit, 0.0, 1e-12);
  EXPECT_DOUBLE_EQ(f.margin, 0.5);
  EXPECT_DOUBLE_EQ(f.source_agreement, 2.0 / 3.0);
}

TEST(LocalSufficiency, CalibrationCurve) {
  const auto& m = LOCAL_SUFFICIENCY_MODEL;
  EXPECT_EQ(interpolate_calibration(m.curve_x, m.curve_y, 0.224906610687), 0.0);
  EXPECT_EQ(interpolate_calibration(m.curve_x, m.curve_y, 0.1), 0.0);
  EXPECT_EQ(interpolate_calibration(m.curve_x, m.curve_y, 0.891548791211), 1.0);
  EXPECT_EQ(interpolate_calibration(m.curve_x, m.curve_y, 0.95), 1.0);
  // Straight line between two knots. The first 0.6 is the input x, while the second is the upper
  // knot's y; they are separate quantities that happen to be equal.
  double line = 0.525773195876 + (0.6 - 0.559131513579) * (0.6 - 0.525773195876) / (0.601848461467 - 0.559131513579);
  EXPECT_NEAR(interpolate_calibration(m.curve_x, m.curve_y, 0.6), line, 1e-12);
  EXPECT_NEAR(line, 0.5968, 1e-4);
  // Without knots the input passes through unchanged.
  EXPECT_EQ(interpolate_calibration({}, {}, 0.42), 0.42);
  // Equal neighbouring knots take the upper knot's value.
  const std::array<double, 3> xs{0.0, 0.5, 0.5};
  const std::array<double, 3> ys{0.0, 0.2, 0.9};
  EXPECT_NEAR(interpolate_calibration(xs, ys, 0.25), 0.1, 1e-12);
  // A NaN stays on the curve and calibrates to its floor.
  double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(interpolate_calibration(m.curve_x, m.curve_y, nan), 0.0);
}

TEST(LocalSufficiency, ModelScoresFeatures) {
  SufficiencyFeatures f;
  f.score_logit = 1.0;
  f.term_coverage = 1.0;
  f.margin = 1.0;
  auto v = f.as_array();
  // The three features set to 1.0 add their weights in full, and the last term is the bias, giving
  // z of about 3.034.
  double z = 2.15279195021 + 0.315846921398 + 0.806649190903 - 0.241192356217;
  double raw = 1.0 / (1.0 + std::exp(-z));
  EXPECT_NEAR(score_local_sufficiency(f),
              interpolate_calibration(LOCAL_SUFFICIENCY_MODEL.curve_x, LOCAL_SUFFICIENCY_MODEL.curve_y, raw), 1e-12);
  EXPECT_EQ(score_local_sufficiency(f), 1.0);  // raw ≈ 0.953, above the last knot
  // Bias alone: raw ≈ 0.44 lies just above the knot (0.4392, 0.2143).
  EXPECT_NEAR(score_local_sufficiency(SufficiencyFeatures{}), 0.2148, 5e-4);
  EXPECT_EQ(v.size(), 11u);
  // A NaN best score never lifts the answer.
  SufficiencyInput in;
  in.question = "Why?";
  in.answer_text = "Because.";
  in.best_score = std::numeric_limits<double>::quiet_NaN();
  double s = score_local_sufficiency(assess_local_sufficiency(in));
  EXPECT_FALSE(std::isnan(s));
  EXPECT_GE(s, 0.0);
  EXPECT_LE(s, 1.0);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo

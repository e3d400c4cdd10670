/*
 * Checks the two confidence measures: the yes-or-no verdict on a whole answer and the calibrated
 * number for a single passage. The verdict cases start from an answer that passes and change a few
 * fields, so a failure points to one rule. The calibration cases cover both flat ends of the
 * curve, a point between two knots, and NaN.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core-algo/instant/confidence_calibration.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

InstantAnswer passing_answer() {
  InstantAnswer a;
  a.question_script_supported = true;
  a.single_question = true;
  // A little above the bar of about 0.8038 used below, so a case that leaves this value alone
  // fails only through the field it edits.
  a.local_sufficiency = 0.9;
  return a;
}

double logit_of(double p) { return std::log(p / (1.0 - p)) / 10.0; }

TEST(AnswerConfidence, IsConfidentTestsInOrder) {
  struct Case {
    const char* name;
    void (*edit)(InstantAnswer&);
    bool expected;
  };
  // The bar is inclusive, as "threshold exactly" shows. A comparison pair or a heading answer
  // passes even with a sufficiency of 0.0, so these flags stand in for the score.
  const Case cases[] = {
      {"all pass", [](InstantAnswer&) {}, true},
      {"script unsupported", [](InstantAnswer& a) { a.question_script_supported = false; }, false},
      {"subject mismatch",
       [](InstantAnswer& a) {
         a.subject_mismatch = SubjectMismatch{SubjectMismatchKind::CountWithoutNumber, std::nullopt};
         // The highest sufficiency is set on purpose, to show that a mismatch cannot be outweighed
         // by a good score. The compound and older-version cases do the same.
         a.local_sufficiency = 1.0;
       },
       false},
      {"compound", [](InstantAnswer& a) { a.single_question = false; a.local_sufficiency = 1.0; }, false},
      {"older version", [](InstantAnswer& a) { a.older_version = true; a.local_sufficiency = 1.0; }, false},
      {"low sufficiency", [](InstantAnswer& a) { a.local_sufficiency = 0.8; }, false},
      {"threshold exactly", [](InstantAnswer& a) { a.local_sufficiency = 0.803826598972; }, true},
      {"comparison pair", [](InstantAnswer& a) { a.local_sufficiency = 0.0; a.comparison_pair = true; }, true},
      {"heading answer", [](InstantAnswer& a) { a.local_sufficiency = 0.0; a.heading_answer = true; }, true},
      {"multilingual 0.98",
       [](InstantAnswer& a) {
         a.requires_strong_best_score = true;
         // About 0.389 is too low while 0.99, about 0.460, passes, so the strong-score bar lies
         // between them. Full sufficiency does not make up for it.
         a.sufficiency_features.score_logit = logit_of(0.98);
         a.local_sufficiency = 1.0;
       },
       false},
      {"multilingual 0.99",
       [](InstantAnswer& a) {
         a.requires_strong_best_score = true;
         a.sufficiency_features.score_logit = logit_of(0.99);
       },
       true},
      {"multilingual NaN",
       [](InstantAnswer& a) {
         a.requires_strong_best_score = true;
         // NaN compares false with every number, so the verdict holds only if the score is tested
         // for reaching the bar, not for falling below it.
         a.sufficiency_features.score_logit = std::numeric_limits<double>::quiet_NaN();
       },
       false},
      {"not multilingual ignores best score",
       [](InstantAnswer& a) { a.sufficiency_features.score_logit = -1.0; }, true},
      {"NaN sufficiency", [](InstantAnswer& a) { a.local_sufficiency = std::numeric_limits<double>::quiet_NaN(); },
       false},
  };
  for (const auto& c : cases) {
    // A new answer for each case, so that no edit carries over into the next one.
    InstantAnswer a = passing_answer();
    c.edit(a);
    EXPECT_EQ(a.is_confident(), c.expected) << c.name;
  }
  // Guards the helper's own scale, on which the multilingual cases depend.
  EXPECT_NEAR(logit_of(0.98), 0.389, 1e-3);
}

TEST(AnswerConfidence, CalibratedPassageConfidence) {
  PassageMatchFeatures zero;
  // Exact equality works here because values beyond the end knots are clamped, not computed.
  EXPECT_EQ(calibrate_answer_confidence(zero), 0.0);  // raw ≈ 0.0312, below the first knot
  PassageMatchFeatures ones{1, 1, 1, 1, 1, 1, 1};
  EXPECT_EQ(calibrate_answer_confidence(ones), 1.0);  // raw ≈ 0.8245, above the last knot
  // Only the answer-passage flag: z ≈ -2.3282, raw ≈ 0.0888, between knots
  // (0.08114521912, 0.041152263374) and (0.105749407947, 0.04347826087).
  PassageMatchFeatures mid;
  mid.is_answer_passage = 1.0;
  double raw = 1.0 / (1.0 + std::exp(-(1.107041980376 - 3.435242311365)));
  // Linear interpolation: raw lies about 0.31 of the way between the knots, so the result is
  // 0.04115 + 0.31 * 0.00233, about 0.0419.
  double expected = 0.041152263374 + (raw - 0.08114521912) * (0.04347826087 - 0.041152263374) /
                                         (0.105749407947 - 0.08114521912);
  EXPECT_NEAR(calibrate_answer_confidence(mid), expected, 1e-12);
  // A literal worked out apart from the formula above, so a slip repeated in both the test and the
  // code would still show.
  EXPECT_NEAR(calibrate_answer_confidence(mid), 0.0419, 1e-4);
  PassageMatchFeatures nan;
  nan.sentence_score = std::numeric_limits<double>::quiet_NaN();
  // One NaN feature makes the whole weighted sum NaN, and the result must be zero confidence, not
  // NaN passed on to callers.
  EXPECT_EQ(calibrate_answer_confidence(nan), 0.0);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo

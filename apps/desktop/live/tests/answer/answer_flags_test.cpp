// The flags of an instant answer at and around each threshold they read.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "live/live_answer.hpp"

namespace bv::live {
namespace {
namespace BV_UNITY_ID {

using core_algo::InstantAnswer;
using core_algo::SubjectMismatch;
using core_algo::SubjectMismatchKind;
using records::AnswerPath;

// The nearest double on the zero side of x. For a positive threshold that is the largest value
// still under it, so an exact case and its "just below" case differ by one step, and a swapped `>`
// and `>=` shows up.
double below(double x) { return std::nextafter(x, 0.0); }
// Steps toward 1.0, so the result is larger than x only while x is under 1; from 1.0 it would
// return 1.0 itself.
double above(double x) { return std::nextafter(x, 1.0); }

// Every gate passes, the answer score is high and the runner-up far behind.
InstantAnswer confident_answer() {
  // Fields not set here keep their defaults. The "confident" row passes this answer on unchanged,
  // so a default that raised a flag would fail there first.
  InstantAnswer a;
  a.question_script_supported = true;
  a.single_question = true;
  a.older_version = false;
  // While this is false the sufficiency logit has no say, so a row that tests kRequiredSufficiency
  // has to set this as well as the logit.
  a.requires_strong_best_score = false;
  a.local_sufficiency = 0.95;
  // Well over kWeakSupport, which keeps weak_support off in the rows that leave the margin alone.
  a.margin = 0.9;
  a.needs_refinement = false;
  a.answer.text = "The answer.";
  return a;
}

// One row: `change` edits a fresh confident answer, and `expected` is the complete set of flags. A
// flag left out of the initialiser is expected at its default, so a row also fails when an extra
// flag is raised.
struct FlagCase {
  std::string name;
  std::function<void(InstantAnswer&)> change;
  AnswerFlags expected;
};

TEST(AnswerFlagsTest, EachFlagFollowsItsThreshold) {
  // Rows capture this helper by reference, which holds because the table is used up within this
  // same scope.
  const auto mismatch = [](SubjectMismatchKind kind) { return SubjectMismatch{kind, std::nullopt}; };
  // A score equal to a threshold counts as reaching it, while a margin equal to kWeakSupport still
  // counts as weak. NaN fails every ordered comparison, and its row expects the same flags as a
  // score just under kRelevantAnswerScore.
  const std::vector<FlagCase> cases = {
      {"confident", [](InstantAnswer&) {}, {.relevant = true}},
      {"relevant score exactly", [](InstantAnswer& a) { a.local_sufficiency = kRelevantAnswerScore; },
       {.not_confident = true, .relevant = true}},
      {"just below the relevant score", [](InstantAnswer& a) { a.local_sufficiency = below(kRelevantAnswerScore); },
       {.closest_only = true, .not_confident = true}},
      {"confident score exactly", [](InstantAnswer& a) { a.local_sufficiency = kConfidentAnswerScore; },
       {.relevant = true}},
      {"just below the confident score",
       [](InstantAnswer& a) { a.local_sufficiency = below(kConfidentAnswerScore); },
       {.not_confident = true, .relevant = true}},
      {"heading path under the relevant score",
       [](InstantAnswer& a) {
         // A low score alone would give closest_only and not_confident, as in the "just below"
         // row. With heading_answer set neither is raised, and relevant stays off too.
         a.local_sufficiency = 0.1;
         a.heading_answer = true;
       },
       {}},
      {"comparison path under the relevant score",
       [](InstantAnswer& a) {
         a.local_sufficiency = 0.1;
         a.comparison_pair = true;
       },
       {}},
      {"required sufficiency exactly",
       [](InstantAnswer& a) {
         a.requires_strong_best_score = true;
         a.sufficiency_features.score_logit = kRequiredSufficiency;
       },
       {.relevant = true}},
      {"just below the required sufficiency",
       [](InstantAnswer& a) {
         // The answer score is still 0.95, so relevant stays on beside closest_only: the two flags
         // are not opposites.
         a.requires_strong_best_score = true;
         a.sufficiency_features.score_logit = below(kRequiredSufficiency);
       },
       {.closest_only = true, .not_confident = true, .relevant = true, .low_sufficiency = true}},
      {"low sufficiency that is not required", [](InstantAnswer& a) { a.sufficiency_features.score_logit = 0.0; },
       {.relevant = true}},
      {"support exactly 0.5", [](InstantAnswer& a) { a.margin = kWeakSupport; },
       {.relevant = true, .weak_support = true}},
      {"support just above 0.5", [](InstantAnswer& a) { a.margin = above(kWeakSupport); }, {.relevant = true}},
      {"mismatch kind 2", [&](InstantAnswer& a) { a.subject_mismatch = mismatch(SubjectMismatchKind::CodeTokenInProse); },
       {.closest_only = true, .not_confident = true, .has_mismatch = true, .soft_mismatch = true}},
      {"mismatch kind 4",
       [&](InstantAnswer& a) { a.subject_mismatch = mismatch(SubjectMismatchKind::CountWithoutNumber); },
       {.closest_only = true, .not_confident = true, .has_mismatch = true, .soft_mismatch = true}},
      {"mismatch kind 10", [&](InstantAnswer& a) { a.subject_mismatch = mismatch(SubjectMismatchKind::TermMissing); },
       {.closest_only = true, .not_confident = true, .has_mismatch = true, .soft_mismatch = true}},
      {"mismatch kind 5 with its qualifier and a value conflict",
       [&](InstantAnswer& a) {
         // For this kind soft_mismatch needs both settings: the subject covered and a value
         // conflict. The second field is negative, so false means there is a conflict. The next
         // two rows each take one condition away and lose only soft_mismatch.
         a.subject_mismatch = mismatch(SubjectMismatchKind::QuestionNameUnsupported);
         a.covers_question_subject = true;
         a.no_value_conflict = false;
       },
       {.closest_only = true, .not_confident = true, .has_mismatch = true, .soft_mismatch = true}},
      {"mismatch kind 5 without a value conflict",
       [&](InstantAnswer& a) {
         a.subject_mismatch = mismatch(SubjectMismatchKind::QuestionNameUnsupported);
         a.covers_question_subject = true;
         a.no_value_conflict = true;
       },
       {.closest_only = true, .not_confident = true, .has_mismatch = true}},
      {"mismatch kind 5 without its qualifier",
       [&](InstantAnswer& a) {
         a.subject_mismatch = mismatch(SubjectMismatchKind::QuestionNameUnsupported);
         a.covers_question_subject = false;
         a.no_value_conflict = false;
       },
       {.closest_only = true, .not_confident = true, .has_mismatch = true}},
      {"mismatch kind 8", [&](InstantAnswer& a) { a.subject_mismatch = mismatch(SubjectMismatchKind::OtherSubjectNamed); },
       {.closest_only = true, .not_confident = true, .has_mismatch = true}},
      {"script not supported", [](InstantAnswer& a) { a.question_script_supported = false; },
       {.closest_only = true, .not_confident = true}},
      {"a compound question", [](InstantAnswer& a) { a.single_question = false; },
       {.closest_only = true, .not_confident = true, .relevant = true}},
      {"an older version", [](InstantAnswer& a) { a.older_version = true; },
       {.closest_only = true, .not_confident = true, .relevant = true}},
      {"refinement needed", [](InstantAnswer& a) { a.needs_refinement = true; },
       {.relevant = true, .answer_path = AnswerPath::InstantThenRefine}},
      {"a two-part answer",
       [](InstantAnswer& a) {
         // A leading part is enough to select InstantThenRefine, although needs_refinement is
         // still false.
         a.answer.leading_part = std::make_shared<const core_algo::AnswerText>(core_algo::AnswerText{"First.", 1, {}});
       },
       {.relevant = true, .answer_path = AnswerPath::InstantThenRefine}},
      {"a NaN answer score", [](InstantAnswer& a) { a.local_sufficiency = std::nan(""); },
       {.closest_only = true, .not_confident = true}},
  };
  for (const FlagCase& c : cases) {
    // Built anew for each row, so no change carries over into the next.
    InstantAnswer a = confident_answer();
    c.change(a);
    EXPECT_EQ(answer_flags(a), c.expected) << c.name;
  }
}

// A default-constructed attempt must already carry these flags, so code that returns early without
// an answer reports no relevance and still leaves the refine path open.
TEST(AnswerFlagsTest, NoAnswerLeavesOnlyTheRefinePath) {
  EXPECT_EQ(kNoAnswerFlags, (AnswerFlags{.answer_path = AnswerPath::InstantThenRefine}));
  EXPECT_EQ(AnswerAttempt{}.flags, kNoAnswerFlags);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::live

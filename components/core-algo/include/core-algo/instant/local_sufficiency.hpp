#pragma once
// Is the user's local material enough for this kind of question? Eleven
// features of the question, the answer and its passages go through a small
// logistic model and a fixed calibration curve. Pure functions.
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bv::core_algo {

struct SufficiencyInput {
  std::string_view question;
  std::string_view answer_text;
  std::vector<std::string_view> passage_paths;  // at most three, passage order
  std::string_view answer_path;
  double best_score = 0.0;
  double second_score = 0.0;
  bool values_agree = true;
};

// Field order is the model's input order.
struct SufficiencyFeatures {
  double score_logit = 0.0;
  double margin = 0.0;
  double source_agreement = 0.0;
  double term_coverage = 0.0;
  double evidence_present = 0.0;
  double negation = 0.0;
  double own_context = 0.0;
  double lookup_question = 0.0;
  double values_agree = 0.0;
  double complete_sentence = 0.0;
  double unasked_names = 0.0;

  std::array<double, 11> as_array() const;
  bool operator==(const SufficiencyFeatures&) const = default;
};

enum class ExpectedEvidence { Number, CodeIdentifier, FileLocation, StepList, Unspecified };

struct CalibratedModel {
  std::span<const double> weights;
  double bias = 0.0;
  std::span<const double> curve_x;  // ascending, equal neighbours allowed
  std::span<const double> curve_y;  // non-decreasing
};

extern const CalibratedModel LOCAL_SUFFICIENCY_MODEL;

ExpectedEvidence expected_evidence(std::string_view question);
bool answer_has_evidence(ExpectedEvidence kind, std::string_view question, std::string_view answer_text);

SufficiencyFeatures assess_local_sufficiency(const SufficiencyInput& input);
double score_local_sufficiency(const SufficiencyFeatures& features);
// `features` holds as many values as the model has weights.
double score_with_calibrated_model(const CalibratedModel& model, std::span<const double> features);
// Piecewise-linear lookup; an empty curve answers `value`, NaN the curve's floor.
double interpolate_calibration(std::span<const double> curve_x, std::span<const double> curve_y, double value);

std::vector<std::string> question_terms(std::string_view text);
double question_term_coverage(std::string_view question, std::string_view text);

}  // namespace bv::core_algo

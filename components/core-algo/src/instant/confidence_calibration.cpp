#include "core-algo/instant/confidence_calibration.hpp"

#include <array>

namespace bv::core_algo {
namespace {

constexpr std::array<double, 7> kWeights = {0.714210316881, 0.115954946242, 0.816211485746, 0.504615514777,
                                            1.107041980376, 0.987662059494, 0.736465798932};
constexpr std::array<double, 40> kCurveX = {
    0.036127149175, 0.038129661735, 0.039410172135, 0.040998919147, 0.044849520598, 0.048616639531, 0.052280766453,
    0.055844570472, 0.08114521912,  0.105749407947, 0.108455584468, 0.114710312519, 0.12177046588,  0.126831778073,
    0.131764761758, 0.141104633905, 0.149035188169, 0.156171720076, 0.163316646597, 0.182641347103, 0.242691008858,
    0.312847046388, 0.320434283989, 0.336123300588, 0.35949197725,  0.366420789608, 0.370671098805, 0.387009026057,
    0.399351590846, 0.417839211873, 0.451478914842, 0.52161476835,  0.582998136443, 0.596699691898, 0.613067054471,
    0.672169811405, 0.719861836195, 0.743161669659, 0.788706841977, 0.818021416153};
constexpr std::array<double, 40> kCurveY = {
    0.0,            0.006928406467, 0.008241758242, 0.011538461538, 0.021479713604, 0.022085889571, 0.024752475248,
    0.025510204082, 0.041152263374, 0.04347826087,  0.044117647059, 0.063432835821, 0.090909090909, 0.090909090909,
    0.1015625,      0.1125,         0.114754098361, 0.142857142857, 0.191780821918, 0.238095238095, 0.241228070175,
    0.25,           0.25,           0.274509803922, 0.307692307692, 0.333333333333, 0.333333333333, 0.382352941176,
    0.454545454545, 0.458333333333, 0.559322033898, 0.658333333333, 0.686746987952, 0.75,           0.821917808219,
    0.858778625954, 0.87037037037,  0.954545454545, 0.971774193548, 1.0};

const CalibratedModel kAnswerConfidenceModel{kWeights, -3.435242311365, kCurveX, kCurveY};

constexpr double kStrongScoreLogit = 0.4;
constexpr double kSufficientLocal = 0.803826598972;

}  // namespace

double calibrate_answer_confidence(const PassageMatchFeatures& features) {
  auto values = features.as_array();
  return score_with_calibrated_model(kAnswerConfidenceModel, values);
}

bool InstantAnswer::is_confident() const {
  if (!question_script_supported) return false;
  if (subject_mismatch) return false;
  // Written as negated >= so a NaN feature fails the test.
  if (requires_strong_best_score && !(sufficiency_features.score_logit >= kStrongScoreLogit)) return false;
  if (!single_question) return false;
  if (older_version) return false;
  return comparison_pair || heading_answer || local_sufficiency >= kSufficientLocal;
}

}  // namespace bv::core_algo

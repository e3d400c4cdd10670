// The weights of the embedding question classifier. The table ships only the
// values that are known; until all 384 are, the classifier is switched off
// rather than run on guessed values.
#include <array>

#include "core-algo/policy/questions/fallback_verdict.hpp"

namespace bv::core_algo {
namespace {

// Components 0 to 7.
[[maybe_unused]] constexpr std::array<float, 8> kLeadingWeights = {
    0.0647802427f, 0.845143318f, 0.684601963f, -0.182949334f, 0.581252813f, -0.541490734f, -0.716245055f, 0.844746828f};
// Components 380 to 383.
[[maybe_unused]] constexpr std::array<float, 4> kTrailingWeights = {-0.815142155f, 0.08574f, -1.10720015f,
                                                                    -0.190828621f};
constexpr bool kWeightsComplete = false;

}  // namespace

std::optional<std::span<const float, kQuestionEmbeddingDims>> question_classifier_weights() {
  if constexpr (!kWeightsComplete) return std::nullopt;
  return std::nullopt;
}

}  // namespace bv::core_algo

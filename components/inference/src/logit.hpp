#pragma once
// The score of a logit, shared by the cross-encoder and the pair model.
#include <cmath>

namespace bv::inference {

// 1 / (1 + e^-x), the logit widened first so the whole sum is 64-bit.
inline double logit_score(float logit) {
  const double x = static_cast<double>(logit);
  return 1.0 / (1.0 + std::exp(-x));
}

}  // namespace bv::inference

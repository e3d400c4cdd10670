#pragma once
// Calibrated confidence of one retrieved passage from its match features.
#include "core-algo/instant/match_features.hpp"

namespace bv::core_algo {

// In [0, 1]: a logistic model over the seven features, then a calibration curve.
double calibrate_answer_confidence(const PassageMatchFeatures& features);

}  // namespace bv::core_algo

#pragma once
// Descending order of scores in which NaN (a stored vector or a model that
// gave NaN) comes after every number; NaN is never compared directly, which
// would break a sort's ordering.
#include <cmath>

namespace bv::local_retrieval::search_order {

// True when a sorts strictly before b; NaNs are equal to each other.
inline bool higher_first_nan_last(double a, double b) {
  const bool an = std::isnan(a), bn = std::isnan(b);
  if (an || bn) return !an && bn;
  return a > b;
}

}  // namespace bv::local_retrieval::search_order

#pragma once
// Unsigned sums and products that stop at the largest value instead of
// wrapping: the bounds built from a file's size and counts it declares.
#include <cstdint>

namespace bv::doc_extract {

inline std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? UINT64_MAX : out;
}

inline std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

}  // namespace bv::doc_extract

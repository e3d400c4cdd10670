#include "local-retrieval/quant.hpp"

#include <algorithm>
#include <cmath>

namespace bv::local_retrieval {

std::vector<std::uint8_t> binary_code(std::span<const float> values) {
  std::vector<std::uint8_t> out((values.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] > 0.0F) out[i / 8] = static_cast<std::uint8_t>(out[i / 8] | (1U << (i % 8)));
  }
  return out;
}

Int8Code int8_code(std::span<const float> values) {
  float largest = 0.0F;
  for (float v : values) {
    float m = std::fabs(v);
    if (!std::isnan(m) && m > largest) largest = m;
  }
  Int8Code out;
  out.scale = largest > 0.0F ? largest / 127.0F : 1.0F;
  out.codes.reserve(values.size());
  for (float v : values) {
    float q = v / out.scale;
    if (std::isnan(q)) {
      out.codes.push_back(0);
      continue;
    }
    float r = std::clamp(std::round(q), -127.0F, 127.0F);
    out.codes.push_back(static_cast<std::int8_t>(r));
  }
  return out;
}

std::int32_t int8_dot(std::span<const std::int8_t> a, std::span<const std::int8_t> b) {
  const std::size_t n = std::min(a.size(), b.size());
  // Whole blocks of a fixed length, which the compiler turns into vector
  // instructions; integer sums come out the same in any order.
  constexpr std::size_t kBlock = 32;
  const std::size_t whole = n - n % kBlock;
  std::int32_t sum = 0;
  for (std::size_t start = 0; start < whole; start += kBlock) {
    std::int32_t block = 0;
    for (std::size_t i = 0; i < kBlock; ++i) block += std::int32_t{a[start + i]} * std::int32_t{b[start + i]};
    sum += block;
  }
  for (std::size_t i = whole; i < n; ++i) sum += std::int32_t{a[i]} * std::int32_t{b[i]};
  return sum;
}

}  // namespace bv::local_retrieval

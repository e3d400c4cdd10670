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

}  // namespace bv::local_retrieval

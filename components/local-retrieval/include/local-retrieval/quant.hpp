#pragma once
// Compact codes of a chunk vector: one sign bit per value, and int8 values
// with one scale. Pure functions; any thread may call them.
#include <cstdint>
#include <span>
#include <vector>

namespace bv::local_retrieval {

// ceil(n / 8) bytes; bit i mod 8 (least significant first) of byte i / 8 is
// set when value i is greater than zero.
std::vector<std::uint8_t> binary_code(std::span<const float> values);

struct Int8Code {
  std::vector<std::int8_t> codes;  // value / scale rounded half away from zero, within -127..127
  float scale = 1.0F;              // largest magnitude / 127; 1 when every value is zero or NaN
};
Int8Code int8_code(std::span<const float> values);

}  // namespace bv::local_retrieval

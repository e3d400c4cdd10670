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

// The dot product of two int8 codes over the shorter length, as a 32-bit
// integer (exact: 127 * 128 * the length stays far inside its range).
std::int32_t int8_dot(std::span<const std::int8_t> a, std::span<const std::int8_t> b);

}  // namespace bv::local_retrieval

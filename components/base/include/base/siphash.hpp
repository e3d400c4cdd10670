#pragma once
// SipHash-1-3 (one compression round, three finalisation rounds) with 64-bit
// and 128-bit output, as published by its authors. Keys are the two
// little-endian halves of the 16-byte key.
#include <cstdint>
#include <span>
#include <string_view>

namespace bv {

struct SipHash128 {
  std::uint64_t h1 = 0;
  std::uint64_t h2 = 0;
};

std::uint64_t siphash13_64(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes);
SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes);

inline std::span<const std::uint8_t> siphash_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::uint64_t siphash13_64(std::uint64_t k0, std::uint64_t k1, std::string_view text) {
  return siphash13_64(k0, k1, siphash_bytes(text));
}
inline SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view text) {
  return siphash13_128(k0, k1, siphash_bytes(text));
}

}  // namespace bv

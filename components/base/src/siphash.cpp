#include "base/siphash.hpp"

#include <bit>

namespace bv {

namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t finalise(std::uint64_t marker) {
    v2 ^= marker;
    for (int r = 0; r < 3; ++r) round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= std::uint64_t{p[i]} << (8 * i);
  return m;
}

// Key set-up and every message word, the length byte included; the 128-bit
// form differs only by its 0xee marker in v1 here and in v2 at the end.
SipState absorb(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes, bool wide) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  if (wide) s.v1 ^= 0xee;
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) s.compress(load_le(bytes.data() + i, 8));
  s.compress((std::uint64_t{n} << 56) | load_le(bytes.data() + i, n - i));
  return s;
}

}  // namespace

std::uint64_t siphash13_64(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes) {
  SipState s = absorb(k0, k1, bytes, false);
  return s.finalise(0xff);
}

SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes) {
  SipState s = absorb(k0, k1, bytes, true);
  SipHash128 out;
  out.h1 = s.finalise(0xee);
  s.v1 ^= 0xdd;
  for (int r = 0; r < 3; ++r) s.round();
  out.h2 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  return out;
}

}  // namespace bv

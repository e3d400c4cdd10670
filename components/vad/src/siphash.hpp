#pragma once
// SipHash-1-3 with 64-bit output (one compression round, three finalisation
// rounds), as published by its authors.
#include <cstdint>
#include <span>

namespace bv::vad {

std::uint64_t siphash13_64(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes);

}  // namespace bv::vad

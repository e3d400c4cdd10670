#pragma once
// Bytes from the system's random source, for names no one can guess.
#include <cstdint>
#include <span>

namespace bv {

// Fills the bytes from getrandom; panics where the source fails.
void fill_random(std::span<std::uint8_t> bytes);

}  // namespace bv

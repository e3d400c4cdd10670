#pragma once
// Units of the speech road. Audio is mono 32-bit float at 16 kHz; every time
// that travels with audio or text is a signed 64-bit count of microseconds on
// the caller's monotonic clock. Stamps come from other threads and tiers, so
// differences and shifts of them saturate rather than overflow.
#include <chrono>
#include <cstdint>
#include <limits>

namespace bv::transcription {

inline constexpr std::uint64_t kSampleRate = 16'000;
inline constexpr std::uint64_t kMicrosPerSecond = 1'000'000;

// Whole microseconds, unsigned, as durations of sample counts are given.
using Micros = std::chrono::duration<std::uint64_t, std::micro>;

// n samples last n × 1,000,000 ÷ 16,000 whole microseconds (product in
// unsigned 64-bit arithmetic, quotient truncated): 1 sample is 62 µs.
constexpr Micros samples_duration(std::uint64_t samples) {
  return Micros(samples * kMicrosPerSecond / kSampleRate);
}

// a − b, clamped to the signed range.
constexpr std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  const __int128 d = static_cast<__int128>(a) - b;
  if (d > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (d < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// t moved forward by d, clamped at the largest stamp.
constexpr std::int64_t saturating_advance(std::int64_t t, std::uint64_t d) {
  const __int128 r = static_cast<__int128>(t) + d;
  if (r > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(r);
}

}  // namespace bv::transcription

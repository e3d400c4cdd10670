/*
 * Finds the first UTF-8 fault by judging each non-ASCII sequence from its lead byte, and words the
 * offset for error messages.
 */
#include "cloud_stream/utf8.hpp"

#include <cstdint>

namespace bv::transcription::cloud_stream {

std::optional<std::size_t> utf8_error_offset(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Runs of ASCII dominate transcripts and JSON: skip them eight at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      __builtin_memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const std::uint8_t b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    // Bounds for the second byte only. The narrowed ones reject overlong forms (E0, F0),
    // surrogates (ED) and values above U+10FFFF (F4): ED A0 fails since A0 > 9F.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    // A sequence cut off by the end is reported at its lead byte: 61 E2 82 gives 1 + 3 > 3, so
    // offset 1.
    if (i + len > n) return i;
    if (p[i + 1] < lo || p[i + 1] > hi) return i;
    for (std::size_t k = 2; k < len; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return i;
    }
    i += len;
  }
  return std::nullopt;
}

std::string utf8_error_text(std::size_t offset) {
  return "invalid UTF-8 sequence at byte " + std::to_string(offset);
}

}  // namespace bv::transcription::cloud_stream

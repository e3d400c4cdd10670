/*
 * Decodes UTF-8 one sequence at a time, and builds a validity check and a white-space trim on that
 * decoder. Both advance by the length it reports and take 0 to mean ill-formed.
 */
#include "text.hpp"

#include <cstdint>

namespace bv::updater::detail {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the well-formed sequence at s[i], or 0.
std::size_t sequence_length(std::string_view s, std::size_t i, char32_t* out) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[i + k]); };
  const std::uint8_t c = b(0);
  const std::size_t left = s.size() - i;
  if (c < 0x80) {
    *out = c;
    return 1;
  }
  std::size_t n = 0;
  // The second byte has a narrower range after four lead bytes: E0 and F0 would otherwise admit
  // overlong forms, ED surrogates, and F4 values above U+10FFFF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (left < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if ((b(k) & 0xC0) != 0x80) return 0;
  // Drops the length bits of the lead byte. For C2 85, n is 2, the mask is 0x1F, and 0x02 shifted
  // by 6 plus 0x05 gives U+0085.
  char32_t v = c & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) v = (v << 6) | (b(k) & 0x3F);
  *out = v;
  return n;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  char32_t c;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = sequence_length(s, i, &c);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view trim_unicode_space(std::string_view s) {
  // Leading: walk forward over white-space characters.
  std::size_t start = 0;
  char32_t c;
  while (start < s.size()) {
    const std::size_t n = sequence_length(s, start, &c);
    if (n == 0 || !is_white_space(c)) break;
    start += n;
  }
  // Trailing: remember where the last non-space character ends.
  std::size_t end = start;
  // Scans forward because sequences are decoded from their lead byte; for "a b " `end` stops at 3,
  // keeping the inner space.
  for (std::size_t i = start; i < s.size();) {
    const std::size_t n = sequence_length(s, i, &c);
    if (n == 0) return s.substr(start);  // ill-formed: leave the rest to the caller's check
    i += n;
    if (!is_white_space(c)) end = i;
  }
  return s.substr(start, end - start);
}

}  // namespace bv::updater::detail

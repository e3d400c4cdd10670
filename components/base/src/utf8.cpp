#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace bv {

Utf8Step utf8_step(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t c = b(i);
  if (c < 0x80) return {c, 1, true};
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) return {0xFFFD, k, false};
    const std::uint8_t t = b(i + k);
    if (t < lo || t > hi) return {0xFFFD, k, false};
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (t & 0x3F);
  }
  return {cp, k, true};
}

bool is_valid_utf8(std::string_view s) {
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    // Eight ASCII bytes at a time: most text is ASCII.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    const Utf8Step st = utf8_step(s, i);
    if (!st.ok) return false;
    i += st.len;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step st = utf8_step(s, i);
    if (st.ok)
      out.append(s.data() + i, st.len);
    else
      out += "\xEF\xBF\xBD";
    i += st.len;
  }
  return out;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    const Utf8Step st = utf8_step(s, start);
    if (!st.ok || !is_unicode_white_space(st.cp)) break;
    start += st.len;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Back to the start of the last character.
    std::size_t k = end - 1;
    while (k > start && end - k < 4 && (static_cast<std::uint8_t>(s[k]) & 0xC0) == 0x80) --k;
    const Utf8Step st = utf8_step(s, k);
    if (!st.ok || k + st.len != end || !is_unicode_white_space(st.cp)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

}  // namespace bv

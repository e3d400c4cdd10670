#include "keychain/utf8.hpp"

#include <cstdint>

namespace bv::keychain {
namespace {

struct Decoded {
  char32_t cp;
  std::size_t len;  // bytes taken; for an ill-formed sequence its maximal subpart
  bool ok;
};

// One scalar value at `i`, by the well-formed byte ranges of Unicode table 3-7.
Decoded decode(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t c = b(i);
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
    std::uint8_t t = b(i + k);
    if (t < lo || t > hi) return {0xFFFD, k, false};
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (t & 0x3F);
  }
  return {cp, k, true};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    Decoded d = decode(bytes, i);
    if (!d.ok) return false;
    i += d.len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    Decoded d = decode(bytes, i);
    if (d.ok)
      out.append(bytes.data() + i, d.len);
    else
      out += "\xEF\xBF\xBD";
    i += d.len;
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    Decoded d = decode(text, start);
    if (!d.ok || !is_white_space(d.cp)) break;
    start += d.len;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last character.
    std::size_t k = end - 1;
    while (k > start && (static_cast<std::uint8_t>(text[k]) & 0xC0) == 0x80) --k;
    Decoded d = decode(text, k);
    if (!d.ok || k + d.len != end || !is_white_space(d.cp)) break;
    end = k;
  }
  return text.substr(start, end - start);
}

}  // namespace bv::keychain

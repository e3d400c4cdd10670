#include "doc-extract/text.hpp"

#include <cstdint>
#include <cstring>

namespace bv::doc_extract {

namespace {
inline unsigned char byte_at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }
inline bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }
constexpr Utf8Char kBad{0xFFFD, 1};
}  // namespace

Utf8Char decode_utf8(std::string_view s, std::size_t i) {
  const unsigned char b0 = byte_at(s, i);
  if (b0 < 0x80) return {b0, 1};
  const std::size_t left = s.size() - i;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || !is_cont(byte_at(s, i + 1))) return kBad;
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (byte_at(s, i + 1) & 0x3F)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return kBad;
    const unsigned char b1 = byte_at(s, i + 1), b2 = byte_at(s, i + 2);
    if (!is_cont(b1) || !is_cont(b2)) return kBad;
    if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 >= 0xA0)) return kBad;  // overlong, surrogate
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F)), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return kBad;
    const unsigned char b1 = byte_at(s, i + 1), b2 = byte_at(s, i + 2), b3 = byte_at(s, i + 3);
    if (!is_cont(b1) || !is_cont(b2) || !is_cont(b3)) return kBad;
    if ((b0 == 0xF0 && b1 < 0x90) || (b0 == 0xF4 && b1 >= 0x90)) return kBad;  // overlong, past U+10FFFF
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12) | ((b2 & 0x3F) << 6) | (b3 & 0x3F)), 4};
  }
  return kBad;
}

Utf8Char decode_utf8_before(std::string_view s, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && is_cont(byte_at(s, start))) --start;
  const Utf8Char c = decode_utf8(s, start);
  if (start + c.len == end) return c;
  return kBad;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // Eight ASCII bytes at a time: most extracted text is ASCII.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (byte_at(s, i) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Char c = decode_utf8(s, i);
    if (c.cp == 0xFFFD && c.len == 1) return false;
    i += c.len;
  }
  return true;
}

bool is_white_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    const Utf8Char c = decode_utf8(s, start);
    if (!is_white_space(c.cp)) break;
    start += c.len;
  }
  std::size_t end = s.size();
  while (end > start) {
    const Utf8Char c = decode_utf8_before(s, end);
    if (!is_white_space(c.cp)) break;
    end -= c.len;
  }
  return s.substr(start, end - start);
}

bool is_blank(std::string_view s) { return trim_white_space(s).empty(); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

}  // namespace bv::doc_extract

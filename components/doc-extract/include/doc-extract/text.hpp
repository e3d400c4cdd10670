#pragma once
// The few Unicode rules extraction needs, as small tables of our own so the
// worker program stays light: UTF-8 checks and walks, the White_Space set,
// trimming and ASCII lower-casing.
#include <cstddef>
#include <string>
#include <string_view>

namespace bv::doc_extract {

struct Utf8Char {
  char32_t cp;
  std::size_t len;
};

// The character that starts at byte i (i < s.size()). An ill-formed byte
// decodes as U+FFFD of length 1, so every walk ends.
Utf8Char decode_utf8(std::string_view s, std::size_t i);
// The character that ends just before byte end (end > 0).
Utf8Char decode_utf8_before(std::string_view s, std::size_t end);
void append_utf8(std::string& out, char32_t cp);
// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view s);
// True when byte i of a valid text starts a character (or i == s.size()).
inline bool is_char_boundary(std::string_view s, std::size_t i) {
  return i == s.size() || (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80);
}

// The longest start of s no longer than `most` bytes that ends on a
// character's end.
inline std::string_view utf8_prefix(std::string_view s, std::size_t most) {
  if (s.size() <= most) return s;
  while (most > 0 && !is_char_boundary(s, most)) --most;
  return s.substr(0, most);
}

// Unicode White_Space.
bool is_white_space(char32_t c);
std::string_view trim_white_space(std::string_view s);
// Empty or white space only.
bool is_blank(std::string_view s);

// A set of bytes for fast scans: the hot loops of the extractors look for a
// few structural bytes in long runs of text.
class ByteSet {
 public:
  constexpr explicit ByteSet(std::string_view bytes) {
    for (char ch : bytes) bits_[static_cast<unsigned char>(ch)] = true;
  }
  constexpr bool has(char ch) const { return bits_[static_cast<unsigned char>(ch)]; }
  // The first position at or after from whose byte is in the set, or s.size().
  std::size_t find_in(std::string_view s, std::size_t from) const {
    while (from < s.size() && !bits_[static_cast<unsigned char>(s[from])]) ++from;
    return from;
  }

 private:
  bool bits_[256] = {};
};

// Only A-Z change.
std::string ascii_lower(std::string_view s);

}  // namespace bv::doc_extract

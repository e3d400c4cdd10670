#pragma once
// The Unicode layer of the text library: character properties, UTF-8
// iteration by scalar value, full case mapping and NFKC, all on ICU.
//
// Texts are UTF-8. Ill-formed bytes decode as U+FFFD (one maximal ill-formed
// subsequence at a time), so every walk ends and never splits a character of
// a well-formed text. Pure functions; any thread may call them.
#include <cstddef>
#include <string>
#include <string_view>

namespace bv::core_algo {

// One decoded scalar value and the number of bytes it took.
struct Utf8Char {
  char32_t cp;
  std::size_t len;
};

// The character that starts at byte `i` (i < s.size()).
Utf8Char decode_utf8(std::string_view s, std::size_t i);
// The character that ends just before byte `end` (end > 0).
Utf8Char decode_utf8_before(std::string_view s, std::size_t end);
void append_utf8(std::string& out, char32_t cp);
// Number of scalar values.
std::size_t utf8_char_count(std::string_view s);
// Byte offset just past the first `n` scalar values (s.size() when shorter).
std::size_t utf8_prefix_bytes(std::string_view s, std::size_t n);

// Calls f(cp, byte offset, byte length) for every character, in order.
template <typename F>
void for_each_char(std::string_view s, F&& f) {
  for (std::size_t i = 0; i < s.size();) {
    Utf8Char c = decode_utf8(s, i);
    f(c.cp, i, c.len);
    i += c.len;
  }
}

// Unicode White_Space property.
bool is_white_space(char32_t c);
// Unicode Alphabetic property (ASCII letters included): "a letter".
bool is_alphabetic(char32_t c);
// General category Nd, Nl or No (ASCII digits included): "a digit".
bool is_numeric(char32_t c);
inline bool is_letter_or_digit(char32_t c) { return is_alphabetic(c) || is_numeric(c); }
// Unicode Uppercase and Lowercase properties.
bool is_uppercase(char32_t c);
bool is_lowercase(char32_t c);
// "A" to "Z", or a character at U+00C0 or above with the Uppercase property.
inline bool is_upper_case_letter(char32_t c) {
  return (c >= U'A' && c <= U'Z') || (c >= 0xC0 && is_uppercase(c));
}
inline bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
inline bool is_ascii_upper(char32_t c) { return c >= U'A' && c <= U'Z'; }
inline bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || is_ascii_upper(c); }

// Full lowercase mapping of the whole string in the root locale: a capital
// sigma that ends a word becomes the final sigma, U+0130 becomes "i" plus a
// combining dot. The result may differ in byte length from the input.
std::string to_lowercase(std::string_view s);
// The first character of the full uppercase mapping of c ("ß" gives "S").
char32_t first_uppercase_char(char32_t c);
// Compatibility composition (NFKC).
std::string nfkc(std::string_view s);

// Unicode white space trimmed at both ends, at the start, at the end.
std::string_view trim_white_space(std::string_view s);
std::string_view trim_white_space_start(std::string_view s);
std::string_view trim_white_space_end(std::string_view s);
// Empty or white space only.
bool is_blank(std::string_view s);

}  // namespace bv::core_algo

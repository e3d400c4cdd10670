#pragma once
// Small text walks of the code areas, over the library's Unicode layer.
#include <cstddef>
#include <string>
#include <string_view>

#include "core-algo/text/unicode.hpp"

namespace bv::core_algo::code_chars {

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lowercase(std::string_view s);

inline bool is_ascii_letter_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit_char(char c) { return c >= '0' && c <= '9'; }
// ASCII letters, digits and '_': the identifier tokens of code terms and counts.
inline bool is_ascii_identifier_char(char c) { return is_ascii_letter_char(c) || is_ascii_digit_char(c) || c == '_'; }

// Calls f(run) for every maximal run of bytes for which member holds.
template <typename F>
void for_each_byte_run(std::string_view s, bool (*member)(char), F&& f) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (!member(s[i])) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < s.size() && member(s[i])) ++i;
    f(s.substr(start, i - start));
  }
}

// An identifier-word character: '_', or a Unicode letter or digit.
inline bool is_word_char(char32_t c) { return c == '_' || is_letter_or_digit(c); }

// Calls f(word, first character) for every maximal run of word characters,
// until f returns false.
template <typename F>
void for_each_word(std::string_view s, F&& f) {
  std::size_t i = 0;
  while (i < s.size()) {
    Utf8Char d = decode_utf8(s, i);
    if (!is_word_char(d.cp)) {
      i += d.len;
      continue;
    }
    std::size_t start = i;
    i += d.len;
    while (i < s.size()) {
      Utf8Char e = decode_utf8(s, i);
      if (!is_word_char(e.cp)) break;
      i += e.len;
    }
    if (!f(s.substr(start, i - start), d.cp)) return;
  }
}

// The text split at line feeds, a carriage return ending a line dropped.
// `offset` is where the line starts in s. Stops when f returns false.
struct Line {
  std::string_view text;
  std::size_t offset;
};
template <typename F>
void for_each_line(std::string_view s, F&& f) {
  std::size_t start = 0;
  while (true) {
    std::size_t nl = s.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? s.size() : nl;
    std::string_view line = s.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!f(Line{line, start})) return;
    if (nl == std::string_view::npos) return;
    start = nl + 1;
  }
}

}  // namespace bv::core_algo::code_chars

#pragma once
// Character classes of the code areas over UTF-8 (ICU properties). Invalid
// bytes decode as U+FFFD one byte at a time, so every walk ends.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace bv::core_algo::code_chars {

struct Decoded {
  char32_t cp;
  std::size_t len;
};

Decoded decode(std::string_view s, std::size_t i);
// The character that ends at byte `end` (end > 0).
Decoded decode_before(std::string_view s, std::size_t end);

bool is_white_space(char32_t c);
bool is_letter(char32_t c);  // general category L
bool is_digit(char32_t c);   // decimal digit
bool is_upper(char32_t c);
bool is_lower(char32_t c);
inline bool is_letter_or_digit(char32_t c) { return is_letter(c) || is_digit(c); }
inline bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lowercase(std::string_view s);

// Appends the full lowercase mapping of c.
void append_lower(std::string& out, char32_t c);
void append_utf8(std::string& out, char32_t c);

std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
bool is_blank(std::string_view s);

// An identifier-word character: '_', or a Unicode letter or digit.
inline bool is_word_char(char32_t c) { return c == '_' || is_letter_or_digit(c); }

// Calls f(word, first character) for every maximal run of word characters,
// until f returns false.
template <typename F>
void for_each_word(std::string_view s, F&& f) {
  std::size_t i = 0;
  while (i < s.size()) {
    Decoded d = decode(s, i);
    if (!is_word_char(d.cp)) {
      i += d.len;
      continue;
    }
    std::size_t start = i;
    i += d.len;
    while (i < s.size()) {
      Decoded e = decode(s, i);
      if (!is_word_char(e.cp)) break;
      i += e.len;
    }
    if (!f(s.substr(start, i - start), d.cp)) return;
  }
}

// The maximal runs of letters and digits, each in full lowercase.
std::vector<std::string> lowercase_alphanumeric_words(std::string_view s);

// The text split at line feeds, a carriage return ending a line dropped.
// Each line is a view into s; `offset` of line k is where it starts in s.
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

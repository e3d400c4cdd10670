#pragma once
// Splitting helpers shared by the word operations of the text library.
#include <algorithm>
#include <iterator>
#include <string_view>
#include <vector>

#include "core-algo/text/unicode.hpp"

namespace bv::core_algo::detail {

// Calls f(piece) for every piece between characters for which is_sep()
// holds, empty pieces included, the piece after the last separator too.
template <typename IsSep, typename F>
void for_each_piece(std::string_view s, IsSep is_sep, F&& f) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    Utf8Char c = decode_utf8(s, i);
    if (is_sep(c.cp)) {
      f(s.substr(start, i - start));
      start = i + c.len;
    }
    i += c.len;
  }
  f(s.substr(start));
}

// Calls f(piece) for every non-empty piece between separators.
template <typename IsSep, typename F>
void for_each_nonempty_piece(std::string_view s, IsSep is_sep, F&& f) {
  for_each_piece(s, is_sep, [&](std::string_view p) {
    if (!p.empty()) f(p);
  });
}

// Calls f(word) for every maximal run of non-white-space characters. ASCII
// bytes are judged without decoding: word counting runs over whole documents.
template <typename F>
void for_each_white_space_word(std::string_view s, F&& f) {
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    bool white;
    std::size_t len = 1;
    if (b < 0x80) {
      white = b == ' ' || (b >= 0x09 && b <= 0x0D);
    } else {
      Utf8Char c = decode_utf8(s, i);
      white = is_white_space(c.cp);
      len = c.len;
    }
    if (white) {
      if (start != std::string_view::npos) f(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) f(s.substr(start));
}

// Whether the text holds an ASCII digit.
inline bool has_ascii_digit(std::string_view s) {
  for (char c : s)
    if (c >= '0' && c <= '9') return true;
  return false;
}

// The white-space words of a text as written, in order.
inline std::vector<std::string_view> white_space_words(std::string_view s) {
  std::vector<std::string_view> out;
  for_each_white_space_word(s, [&](std::string_view w) { out.push_back(w); });
  return out;
}

// Whether a fixed word table holds w (exact bytes).
template <typename Table>
bool in_table(const Table& table, std::string_view w) {
  return std::find(std::begin(table), std::end(table), w) != std::end(table);
}

inline bool not_letter_or_digit(char32_t c) { return !is_letter_or_digit(c); }

inline bool is_all_ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

inline bool is_all_ascii_capitals(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < 'A' || c > 'Z') return false;
  return true;
}

inline bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace bv::core_algo::detail

#pragma once
// Small private helpers of the word area.
#include <string_view>

#include "../text/pieces.hpp"
#include "core-algo/text/unicode.hpp"

namespace bv::core_algo::words_detail {

using detail::ends_with;
using detail::for_each_nonempty_piece;
using detail::for_each_piece;
using detail::for_each_white_space_word;
using detail::in_table;
using detail::is_all_ascii_digits;

inline bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A final "'s" or "’s" removed.
inline std::string_view drop_possessive(std::string_view w) {
  if (ends_with(w, "'s")) return w.substr(0, w.size() - 2);
  if (ends_with(w, "\xE2\x80\x99s")) return w.substr(0, w.size() - 4);
  return w;
}

// "a" to "z", or a character at U+00AA or above with the Lowercase property.
inline bool is_lower_case_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= 0xAA && is_lowercase(c)); }

inline char32_t first_char(std::string_view s) { return s.empty() ? 0 : decode_utf8(s, 0).cp; }

inline bool has_char(std::string_view s, bool (*pred)(char32_t)) {
  bool found = false;
  for_each_char(s, [&](char32_t c, std::size_t, std::size_t) { found = found || pred(c); });
  return found;
}

inline bool ascii_case_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// The first `n` characters of s, or none when s is shorter.
inline bool has_chars(std::string_view s, std::size_t n) { return utf8_char_count(s) >= n; }

}  // namespace bv::core_algo::words_detail

#pragma once
// Word splits shared by the answer-candidate, name and repair code.
#include <string>
#include <string_view>
#include <vector>

#include "../text/pieces.hpp"
#include "core-algo/text/unicode.hpp"

namespace bv::core_algo::answer_words {

// The pieces between runs of Unicode white space, empty ones dropped.
using detail::white_space_words;

// The text cut at every character that is not a letter, digit or '-',
// empty pieces dropped, each lowercased.
inline std::vector<std::string> lowercase_hyphen_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  auto flush = [&](std::size_t end) {
    if (end > start) words.push_back(to_lowercase(text.substr(start, end - start)));
  };
  for_each_char(text, [&](char32_t c, std::size_t at, std::size_t len) {
    if (c == U'-' || is_letter_or_digit(c)) return;
    flush(at);
    start = at + len;
  });
  flush(text.size());
  return words;
}

inline bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace bv::core_algo::answer_words

#pragma once
// Line and word walks shared by the practice text functions.
#include <cstddef>
#include <string_view>

#include "text/pieces.hpp"

namespace bv::core_algo::quiz {

// Calls f(line) for every line: split at '\n', a '\r' before the '\n' left
// out, no extra empty line after a final '\n'; an empty text has no lines.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      f(text.substr(start));
      return;
    }
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    f(line);
    start = end + 1;
  }
}

// Number of white-space separated words.
inline std::size_t word_count(std::string_view text) {
  std::size_t n = 0;
  detail::for_each_white_space_word(text, [&](std::string_view) { ++n; });
  return n;
}

// One or more ASCII digits followed by '.' or ')' ("1.", "2)").
inline bool starts_with_list_number(std::string_view line) {
  std::size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  return digits > 0 && digits < line.size() && (line[digits] == '.' || line[digits] == ')');
}

}  // namespace bv::core_algo::quiz

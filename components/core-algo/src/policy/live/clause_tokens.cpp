#include "policy/live/clause_tokens.hpp"

#include <optional>

#include "core-algo/text/unicode.hpp"

namespace bv::core_algo::detail {

std::vector<std::string_view> split_on_spaces(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t at = text.find(' '); at != std::string_view::npos; at = text.find(' ', start)) {
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  out.push_back(text.substr(start));
  return out;
}

std::string join_with_spaces(std::span<const std::string> pieces) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += pieces[i];
  }
  return out;
}

TokenSpan letter_digit_span(std::string_view token) {
  std::optional<std::size_t> first;
  std::size_t end = 0;
  for_each_char(token, [&](char32_t c, std::size_t at, std::size_t len) {
    if (!is_letter_or_digit(c)) return;
    if (!first) first = at;
    end = at + len;
  });
  if (!first) return {token.size(), token.size(), false};
  return {*first, end, true};
}

}  // namespace bv::core_algo::detail

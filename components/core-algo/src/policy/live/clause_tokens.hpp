#pragma once
// Token helpers shared by the follow-up and topic rewrites: clauses are cut
// at single spaces (empty pieces kept, so joining restores the spacing) and
// each token is edited around its run of letters and digits.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bv::core_algo::detail {

// The pieces between single space characters, empty ones included.
std::vector<std::string_view> split_on_spaces(std::string_view text);
std::string join_with_spaces(std::span<const std::string> pieces);

// Byte range from the token's first to just past its last letter or digit;
// `found` is false (and the range empty at the end) without any.
struct TokenSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool found = false;
};
TokenSpan letter_digit_span(std::string_view token);

}  // namespace bv::core_algo::detail

#pragma once
// Word splitting shared by the answer-check sources.
#include <string_view>
#include <vector>

#include "../text/pieces.hpp"

namespace bv::core_algo::checks_detail {

using detail::in_table;

// The white-space words of a text as written, in order.
inline std::vector<std::string_view> white_space_words(std::string_view text) {
  std::vector<std::string_view> out;
  detail::for_each_white_space_word(text, [&](std::string_view w) { out.push_back(w); });
  return out;
}

}  // namespace bv::core_algo::checks_detail

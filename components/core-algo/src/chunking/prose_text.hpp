#pragma once
// Word helpers of the prose chunker: a word is a maximal run of characters
// that are not Unicode white space. Counting never builds a word list.
#include <string_view>
#include <vector>

#include "core-algo/text/unicode.hpp"

namespace bv::core_algo::prose_text {

inline std::string_view trim(std::string_view s) { return trim_white_space(s); }
inline std::string_view trim_start(std::string_view s) { return trim_white_space_start(s); }
std::size_t count_words(std::string_view s);
std::vector<std::string_view> split_words(std::string_view s);

}  // namespace bv::core_algo::prose_text

#pragma once
// White-space word helpers of the prose chunker (Unicode White_Space).
#include <string_view>
#include <vector>

namespace bv::core_algo::prose_text {

std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::size_t count_words(std::string_view s);
std::vector<std::string_view> split_words(std::string_view s);

}  // namespace bv::core_algo::prose_text

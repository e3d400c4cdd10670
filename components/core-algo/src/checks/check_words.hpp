#pragma once
// Word splitting shared by the answer-check sources.
#include <string_view>
#include <vector>

#include "../text/pieces.hpp"

namespace bv::core_algo::checks_detail {

using detail::in_table;

using detail::white_space_words;

}  // namespace bv::core_algo::checks_detail

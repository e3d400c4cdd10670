#include "chunking/prose_text.hpp"

#include "../text/pieces.hpp"

namespace bv::core_algo::prose_text {

std::vector<std::string_view> split_words(std::string_view s) { return detail::white_space_words(s); }

std::size_t count_words(std::string_view s) {
  std::size_t n = 0;
  detail::for_each_white_space_word(s, [&](std::string_view) { ++n; });
  return n;
}

}  // namespace bv::core_algo::prose_text

#pragma once
// Secret masking: every recognisable credential in a text is replaced by
// "[secret removed]" before the text is chunked, embedded and stored. Key
// names, quotes and the line structure of key blocks stay; only values go.
#include <string>
#include <string_view>
#include <vector>

namespace bv::core_algo {

inline constexpr std::string_view SECRET_MARKER = "[secret removed]";

struct MaskedText {
  std::string text;
  // Description of every detector that matched, once each, in detector order
  // (the private-key block first).
  std::vector<std::string_view> kinds;
};

MaskedText mask_secrets(std::string_view text);

}  // namespace bv::core_algo

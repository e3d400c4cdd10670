#pragma once
// The UTF-8 every library needs at its edges: a validity check, a lossy
// conversion for text that comes from the system, and Unicode White_Space
// trimming. Richer text rules live in the text core.
#include <cstddef>
#include <string>
#include <string_view>

namespace bv {

struct Utf8Step {
  char32_t cp;      // U+FFFD when !ok
  std::size_t len;  // bytes taken; for an ill-formed sequence its maximal subpart
  bool ok;
};

// One scalar value at byte i (i < s.size()), by the well-formed byte ranges
// of Unicode table 3-7: no overlong forms, no surrogates, nothing past U+10FFFF.
Utf8Step utf8_step(std::string_view s, std::size_t i);
bool is_valid_utf8(std::string_view s);
// Every ill-formed sequence (one maximal ill-formed subpart at a time)
// replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);
// Unicode White_Space.
bool is_unicode_white_space(char32_t c);
// Trimmed of White_Space at both ends; an ill-formed sequence counts as text.
std::string_view trim_unicode_white_space(std::string_view s);

}  // namespace bv

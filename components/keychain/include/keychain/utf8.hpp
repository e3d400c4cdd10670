#pragma once
// The little UTF-8 the secret store needs, from the base library.
#include <string_view>

#include "base/utf8.hpp"

namespace bv::keychain {

using bv::is_valid_utf8;
using bv::utf8_lossy;
// Valid UTF-8 trimmed of Unicode White_Space characters at both ends.
inline std::string_view trim_white_space(std::string_view text) { return trim_unicode_white_space(text); }

}  // namespace bv::keychain

#pragma once
// Small text helpers shared by the signature check and the update id.
#include <string_view>

#include "base/utf8.hpp"

namespace bv::updater::detail {

using bv::is_valid_utf8;
// Trims Unicode White_Space at both ends; the text is assumed to be UTF-8.
inline std::string_view trim_unicode_space(std::string_view s) { return trim_unicode_white_space(s); }

}  // namespace bv::updater::detail

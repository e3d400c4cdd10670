#pragma once
// Small text helpers shared by the signature check and the update id.
#include <string_view>

namespace bv::updater::detail {

bool is_valid_utf8(std::string_view s);
// Trims Unicode White_Space at both ends; the text is assumed to be UTF-8.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace bv::updater::detail

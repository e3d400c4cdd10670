#pragma once
// The little UTF-8 the secret store needs: a validity check, a lossy
// conversion and Unicode white-space trimming. Pure functions.
#include <string>
#include <string_view>

namespace bv::keychain {

bool is_valid_utf8(std::string_view bytes);
// Every ill-formed sequence (one maximal ill-formed subpart at a time)
// replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Valid UTF-8 trimmed of Unicode White_Space characters at both ends.
std::string_view trim_white_space(std::string_view text);

}  // namespace bv::keychain

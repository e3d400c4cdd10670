#pragma once
// Strict base64: the standard alphabet with canonical padding, and the
// URL-safe alphabet without padding. Decoders refuse anything a canonical
// encoder would not have produced (bad length, stray or missing padding,
// non-zero trailing bits, characters outside the alphabet).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace bv {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);
Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

}  // namespace bv

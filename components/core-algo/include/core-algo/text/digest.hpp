#pragma once
// Stable identifiers of records defined by a short list of text fields.
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace bv::core_algo {

// SHA-256 over every part followed by '|' (after the last one too; nothing
// trimmed), as 64 lowercase hexadecimal digits. An empty list hashes nothing.
std::string sha256_of_parts(std::span<const std::string_view> parts);
std::string sha256_of_parts(std::initializer_list<std::string_view> parts);

}  // namespace bv::core_algo

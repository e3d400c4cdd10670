#pragma once
// UTF-8 validity with the place of the first fault, for the error texts of
// received messages and for the address check.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace bv::transcription::cloud_stream {

// The byte offset of the first ill-formed sequence (Unicode table 3-7), or
// none for valid UTF-8.
std::optional<std::size_t> utf8_error_offset(std::string_view s);

// "invalid UTF-8 sequence at byte {offset}"
std::string utf8_error_text(std::size_t offset);

}  // namespace bv::transcription::cloud_stream

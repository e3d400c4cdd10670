#pragma once
// Rich Text Format to text: one pass with a stack of groups. Keeps visible
// text, decodes escapes, skips non-text destinations (fonts, colours, styles,
// pictures, metadata), turns table controls into marked text and marks page
// breaks.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "doc-extract/extract.hpp"

namespace bv::doc_extract {

struct RtfControl {
  std::string name;                   // letters lower-cased, or one control symbol; empty for a final "\"
  std::optional<std::int32_t> param;  // none without digits or when out of 32-bit range
  std::size_t end = 0;                // past the name, parameter and one delimiting space
};

// Reads the control word whose "\" is at pos.
RtfControl parse_control(std::string_view bytes, std::size_t pos);

// Appends a UTF-16 code unit that is not a surrogate, and a surrogate pair.
void rtf_push_char(std::string& out, std::uint16_t unit);
void rtf_push_utf16(std::string& out, std::uint16_t high, std::uint16_t low);

// The character of a byte in Windows-1252 (undefined bytes as Latin-1).
char32_t windows_1252_char(std::uint8_t byte);

// True for the names whose groups hold no text.
bool is_rtf_skipped_destination(std::string_view name);

ExtractResult extract_rtf(std::span<const std::uint8_t> bytes);

}  // namespace bv::doc_extract

#pragma once
// Word documents (DOCX): the body of "word/document.xml" as text, heading
// paragraphs written as "#" lines with "heading: {text}" marks, tables laid
// out by the text builder.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "doc-extract/extract.hpp"

namespace bv::doc_extract {

inline constexpr std::string_view kDocxMainPart = "word/document.xml";

// The heading level of a paragraph style (compared in ASCII lower case):
// "title" and "heading" are 1, "heading" with a number is that number capped
// at 6 (0 counts as 1); any other style is no heading.
std::optional<std::uint32_t> docx_heading_level(std::string_view style);

ExtractResult extract_docx(std::span<const std::uint8_t> bytes);

}  // namespace bv::doc_extract

#pragma once
// Presentations (PPTX): every slide in slide-number order, then its speaker
// notes, with "slide {n}" and "slide {n} notes" marks; title placeholders
// become "# " lines.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "doc-extract/extract.hpp"
#include "doc-extract/office_xml.hpp"

namespace bv::doc_extract {

// The numbers of the "ppt/slides/slide{n}.xml" names, in list order,
// duplicates kept.
std::vector<std::uint64_t> slide_numbers(const std::vector<std::string>& part_names);

// The text of one slide or notes part.
std::string render_slide_paragraphs(const std::vector<OfficeParagraph>& paragraphs);

ExtractResult extract_pptx(std::span<const std::uint8_t> bytes);

}  // namespace bv::doc_extract

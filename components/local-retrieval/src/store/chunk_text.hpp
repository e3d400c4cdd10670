#pragma once
// What the store derives from a code chunk's text: its code terms and its
// readability counts as the JSON array text "[a,b,c,d,e]".
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core-algo/extract/code_readability.hpp"

namespace bv::local_retrieval {

std::string code_readability_text(std::string_view text, const core_algo::CodeVocabulary& vocabulary);

// Little-endian 32-bit floats from a BLOB; a trailing part of under 4 bytes is dropped.
std::vector<float> blob_to_floats(std::span<const std::uint8_t> bytes);

}  // namespace bv::local_retrieval

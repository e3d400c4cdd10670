#pragma once
// The prose chunker: cuts a document (a list of page texts) into the passages
// the local index stores, at markdown headings where the sections allow it and
// by a word budget otherwise. Pure: no state between calls.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bv::core_algo {

struct TextChunk {
  std::string id;                         // text_chunk_id(text, ordinal)
  std::vector<std::string> heading_path;  // enclosing heading titles, outermost first
  std::string text;
  std::string context_header;  // heading_path joined by " › "
  bool multi_page = false;     // more than one page was given
  std::uint32_t page = 1;      // 1-based page the chunk was cut on
};

inline constexpr std::size_t CHUNK_TARGET_WORDS = 500;
inline constexpr std::size_t MIN_SECTION_WORDS = 200;
inline constexpr std::size_t SMALL_CHUNK_WORDS = 200;
inline constexpr std::size_t MERGED_CHUNK_MAX_WORDS = 550;

// Nothing when there are no pages or every page is blank.
std::optional<std::vector<TextChunk>> chunk_markdown_text(std::span<const std::string_view> pages);
std::optional<std::vector<TextChunk>> chunk_single_text(std::string_view text);

// SHA-256 over the trimmed text, '|' and the decimal ordinal, in lowercase hex.
// The code chunker's ids follow the same rule.
std::string text_chunk_id(std::string_view text, std::size_t ordinal);

std::vector<std::string> common_heading_prefix(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace bv::core_algo

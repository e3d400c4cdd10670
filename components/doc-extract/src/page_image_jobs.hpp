#pragma once
// The page-image jobs of the extraction worker and their wire forms.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "doc-extract/extract.hpp"

namespace bv::doc_extract {

inline constexpr std::string_view kOcrPrepareJob = "ocr-prepare";
inline constexpr std::string_view kPageLayoutJob = "page-layout";
inline constexpr std::string_view kImageCheckJob = "image-check";

struct PageImageParams {
  std::uint64_t max_pixels = 0;
  bool strip_lines = false;
  std::uint32_t quarter_turns = 0;
};

std::string encode_page_image_params(const PageImageParams& params);

// Payloads: the PGM page, the PNG image, and one byte (1 for a ruled table).
std::expected<std::string, ExtractError> ocr_prepare_job(std::string_view params, std::vector<std::uint8_t> input);
std::expected<std::string, ExtractError> page_layout_job(std::string_view params, std::vector<std::uint8_t> input);
std::expected<std::string, ExtractError> image_check_job(std::string_view params, std::vector<std::uint8_t> input);

}  // namespace bv::doc_extract

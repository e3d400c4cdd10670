#pragma once
// The PDF jobs of the extraction worker and their wire forms.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doc-extract/pdf_scan.hpp"

namespace bv::doc_extract {

inline constexpr std::string_view kPdfPlanJob = "pdf-plan";
inline constexpr std::string_view kPdfImageJob = "pdf-image";
// An entry's reason is cut to this many bytes, so a reply's size is bounded
// by its entries; the reasons of entries past the limits name the limit only.
inline constexpr std::size_t kMaxScanReason = 1024;
inline constexpr std::size_t kMaxLimitReason = 64;

std::expected<std::string, ExtractError> pdf_plan_job(std::string_view params, std::vector<std::uint8_t> input);
std::expected<std::string, ExtractError> pdf_image_job(std::string_view params, std::vector<std::uint8_t> input);

std::string encode_scan_params(const ScanOptions& options, const std::vector<bool>& page_has_text, bool figure,
                               std::uint64_t index);
std::expected<std::vector<PdfScanItem>, ExtractError> decode_scan_plan(std::string_view payload,
                                                                        std::uint64_t max_entries = UINT64_MAX);
std::expected<std::optional<ScanEntry>, ExtractError> decode_scan_entry(std::string payload);

}  // namespace bv::doc_extract

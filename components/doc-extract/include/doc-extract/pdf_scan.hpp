#pragma once
// Scanned PDF pages: which pages text recognition must read, the scan plan of
// a document (its scanned pages, then its figures) and the picture behind one
// plan entry; and the limited entry points that run them in a worker.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "doc-extract/extract.hpp"
#include "doc-extract/pdf_images.hpp"

namespace bv::doc_extract {

struct PdfScanItem {
  std::optional<std::string> skip_reason;  // absent when the page or figure is to be read
  std::uint64_t index = 0;                 // the position in its own list, from 0
  std::uint32_t page = 0;
  bool figure = false;
  bool operator==(const PdfScanItem&) const = default;
};

// One entry per page without a text layer, in page order.
std::vector<ScanEntry> pdf_scan_pages(const PdfDocument& doc, std::span<const std::string> page_texts,
                                      const ScanOptions& options, ScanMode mode);

// The page items followed by the figure items. An encrypted file is refused,
// whether or not the empty password opens it.
std::expected<std::vector<PdfScanItem>, ExtractError> pdf_scan_plan(std::span<const std::uint8_t> bytes,
                                                                    std::span<const std::string> page_texts,
                                                                    const ScanOptions& options);

// The `index`-th scanned page, or figure; none past the end of its list.
std::expected<std::optional<ScanEntry>, ExtractError> pdf_scan_image(std::span<const std::uint8_t> bytes,
                                                                     std::span<const std::string> page_texts,
                                                                     const ScanOptions& options, bool figure,
                                                                     std::uint64_t index);

// The page texts the PDF readers are given for the index pass's flags:
// "text" for a page with text, empty otherwise.
std::vector<std::string> page_texts_from_flags(const std::vector<bool>& page_has_text);

// The two entry points run in a worker process under the limits.
std::expected<std::vector<PdfScanItem>, ExtractError> extract_pdf_with_limits(std::vector<std::uint8_t> bytes,
                                                                              const ExtractLimits& limits,
                                                                              const std::vector<bool>& page_has_text,
                                                                              const ScanOptions& options);
std::expected<std::optional<ScanEntry>, ExtractError> read_image_with_limits(std::vector<std::uint8_t> bytes,
                                                                             const ExtractLimits& limits,
                                                                             const ScanOptions& options,
                                                                             const std::vector<bool>& page_has_text,
                                                                             bool figure, std::uint64_t index);

}  // namespace bv::doc_extract

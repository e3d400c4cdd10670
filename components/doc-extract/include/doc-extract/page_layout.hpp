#pragma once
// Whether a page holds a ruled table: its ruling lines are found on a
// reduced, binarised copy and tested for a grid of crossings.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "doc-extract/page_image.hpp"

namespace bv::doc_extract {

// Pages are analysed at most this many pixels on their longer side.
inline constexpr std::uint32_t kLayoutMaxSide = 1200;

enum class LineDirection : std::uint8_t { Horizontal, Vertical };

// One line of the reduced page. Extent along the line (both ends included);
// across = intercept + slope × along; thickness is dark length over extent.
struct RulingLine {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  double intercept = 0;
  double slope = 0;
  double thickness = 0;
};

// The block-mean reduction by s = ⌈longer side / 1200⌉.
GrayImage reduce_for_layout(GrayImage image);

// `dark` holds width × height flags (non-zero is dark), row-major.
std::vector<RulingLine> detect_ruling_lines(std::span<const std::uint8_t> dark, std::uint32_t width,
                                            std::uint32_t height, LineDirection direction);
bool ruling_lines_cross(const RulingLine& h, const RulingLine& v);
// The horizontal lines that cross at least three vertical ones, in order.
std::vector<RulingLine> lines_crossing_others(std::span<const RulingLine> horizontal,
                                              std::span<const RulingLine> vertical);

std::expected<bool, std::string> analyse_page_layout(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels);

}  // namespace bv::doc_extract

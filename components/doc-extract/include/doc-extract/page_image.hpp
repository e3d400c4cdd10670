#pragma once
// Page images for text recognition: the size of an image read from its
// header, decoding to 8-bit gray under a pixel limit, re-encoding as PNG for
// a cloud model, and the binary PGM page the recognition engine reads.
// Formats are told from the leading bytes: PNG, JPEG and netpbm (P1 to P7).
// Every function is pure; failures are the texts callers show.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "doc-extract/extract.hpp"

namespace bv::doc_extract {

// What every caller in this system passes.
inline constexpr std::uint64_t kPageImageMaxPixels = 40'000'000;
// The decoder's memory budget is this many bytes per allowed pixel, and at least the floor.
inline constexpr std::uint64_t kDecodeBytesPerPixel = 4;
inline constexpr std::uint64_t kDecodeBudgetFloor = 1'048'576;

// The text for data of no known image format.
inline constexpr std::string_view kUnknownImageFormatMessage = "the image format could not be determined";

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ImageSize&) const = default;
};

// Row by row from the top, one byte a pixel, 0 black to 255 white.
struct GrayImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
  bool operator==(const GrayImage&) const = default;
};

std::uint64_t decode_budget(std::uint64_t max_pixels);

// Reads only the header.
std::expected<ImageSize, std::string> read_image_dimensions(std::span<const std::uint8_t> bytes);
std::expected<GrayImage, std::string> decode_image_bytes(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels);
// The image as an 8-bit gray or 8-bit RGB PNG.
std::expected<std::string, std::string> load_image_checked(std::span<const std::uint8_t> bytes,
                                                           std::uint64_t max_pixels);
// The page decoded, turned clockwise by quarter turns, its ruling lines
// erased when asked, as a binary PGM.
std::expected<std::string, std::string> prepare_ocr_image(std::span<const std::uint8_t> bytes,
                                                          std::uint64_t max_pixels, bool strip_lines,
                                                          std::uint32_t quarter_turns);

// The steps of the page preparation.
GrayImage turn_quarters(GrayImage image, std::uint32_t quarter_turns);
// Otsu's threshold: a pixel is dark when its value is below it (0 for a uniform page).
std::uint8_t otsu_threshold(std::span<const std::uint8_t> pixels);
// Runs of dark pixels at least a fifteenth of the page (and 60) long become
// white, with the pixels beside them across the run.
void erase_ruling_lines(GrayImage& image);
std::string encode_pgm(const GrayImage& image);

// The limited entry points: each runs in a worker process, so a hostile
// image ends only its own job. A refusal of the image is a Parse error
// carrying the text above.
std::expected<std::string, ExtractError> prepare_ocr_image_with_limits(std::vector<std::uint8_t> bytes,
                                                                       const ExtractLimits& limits,
                                                                       std::uint64_t max_pixels, bool strip_lines,
                                                                       std::uint32_t quarter_turns);
std::expected<std::string, ExtractError> load_image_checked_with_limits(std::vector<std::uint8_t> bytes,
                                                                        const ExtractLimits& limits,
                                                                        std::uint64_t max_pixels);
std::expected<bool, ExtractError> analyse_page_layout_with_limits(std::vector<std::uint8_t> bytes,
                                                                  const ExtractLimits& limits,
                                                                  std::uint64_t max_pixels);

}  // namespace bv::doc_extract

#pragma once
// The image readers behind the page-image functions: format sniffing, the
// header sizes, and decoding under a memory budget to the image's own
// channels (PNG and JPEG through their libraries, netpbm written here).
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "doc-extract/page_image.hpp"

namespace bv::doc_extract::image_detail {

enum class ImageFormat : std::uint8_t { Png, Jpeg, Netpbm };

// Samples row-major, interleaved; 16-bit samples big-endian.
struct DecodedPixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t channels = 1;  // 1 gray, 2 gray and alpha, 3 RGB, 4 RGBA
  std::uint8_t bits = 8;      // 8 or 16
  std::vector<std::uint8_t> data;
};

// "the image could not be read: {}".
std::string read_failure(std::string_view why);

// Refused and unknown formats give their texts.
std::expected<ImageFormat, std::string> sniff_image_format(std::span<const std::uint8_t> bytes);
std::expected<ImageSize, std::string> read_header_size(ImageFormat format, std::span<const std::uint8_t> bytes);

// Decodes the whole image. `want_gray` lets a decoder give gray itself when
// that is cheaper. Buffers beyond the budget and images over the pixel limit
// are refused before they are allocated.
std::expected<DecodedPixels, std::string> decode_pixels(ImageFormat format, std::span<const std::uint8_t> bytes,
                                                        std::uint64_t max_pixels, std::uint64_t budget,
                                                        bool want_gray);

// 8-bit gray (an 8-bit gray image is moved as it is), and 8-bit gray or RGB
// as the image's colour is.
GrayImage to_gray(DecodedPixels pixels);
DecodedPixels to_gray_or_rgb(DecodedPixels pixels);

// An 8-bit gray or RGB image as PNG; the error is the encoder's text.
std::expected<std::string, std::string> encode_png(const DecodedPixels& pixels);

}  // namespace bv::doc_extract::image_detail

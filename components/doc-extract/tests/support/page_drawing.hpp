#pragma once
// Gray pages drawn at chosen sizes: ruled grids, underlines, bars and
// text-like strokes.
#include <cstdint>
#include <string_view>
#include <vector>

#include "doc-extract/page_image.hpp"
#include "support/fixtures.hpp"

namespace bv::doc_extract::testing {

// A white page to draw on.
inline GrayImage white_page(std::uint32_t width, std::uint32_t height, std::uint8_t value = 255) {
  return GrayImage{width, height, std::vector<std::uint8_t>(std::size_t{width} * height, value)};
}

inline void fill_rect(GrayImage& page, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                      std::uint8_t value = 0) {
  for (std::uint32_t r = y; r < y + h && r < page.height; ++r) {
    for (std::uint32_t c = x; c < x + w && c < page.width; ++c) page.pixels[std::size_t{r} * page.width + c] = value;
  }
}

// A ruled grid of `rows` × `cols` cells with lines `line` pixels wide.
inline void draw_grid(GrayImage& page, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                      std::uint32_t rows, std::uint32_t cols, std::uint32_t line = 2) {
  for (std::uint32_t k = 0; k <= rows; ++k) fill_rect(page, x, y + k * (h - line) / rows, w, line);
  for (std::uint32_t k = 0; k <= cols; ++k) fill_rect(page, x + k * (w - line) / cols, y, line, h);
}

// Lines of short strokes, like printed words.
inline void draw_text_lines(GrayImage& page, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t lines,
                            std::uint32_t pitch) {
  for (std::uint32_t l = 0; l < lines; ++l) {
    const std::uint32_t top = y + l * pitch;
    std::uint32_t c = x;
    for (std::uint32_t k = 0; c + 12 < x + w; ++k) {
      const std::uint32_t glyph = 4 + (k * 7) % 9;
      fill_rect(page, c, top, 2, 14);                      // a stem
      fill_rect(page, c, top + (k % 3) * 6, glyph, 2);     // a bar
      c += glyph + ((k % 5) == 4 ? 12 : 4);                // a space after some letters
    }
  }
}

inline std::vector<std::uint8_t> pgm_bytes(const GrayImage& page) { return bytes_of(encode_pgm(page)); }

}  // namespace bv::doc_extract::testing

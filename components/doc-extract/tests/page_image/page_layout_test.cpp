// The ruled-table test: drawn pages, the reduction, run bridging, the
// thickest-line limit and the crossing rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "doc-extract/page_layout.hpp"
#include "support/image_fixtures.hpp"

namespace bv::doc_extract {
namespace {
namespace BV_UNITY_ID {

using testing::bytes_of;
using testing::fill_rect;
using testing::white_page;

bool has_table(const GrayImage& page) {
  const auto result = analyse_page_layout(testing::pgm_bytes(page), kPageImageMaxPixels);
  EXPECT_TRUE(result) << result.error();
  return result.value_or(false);
}

TEST(PageLayout, PagesWithAndWithoutGrids) {
  GrayImage text = white_page(1000, 1400);
  testing::draw_text_lines(text, 80, 100, 840, 18, 40);
  EXPECT_FALSE(has_table(text));

  GrayImage grid = text;
  testing::draw_grid(grid, 80, 900, 840, 400, 4, 4, 2);
  EXPECT_TRUE(has_table(grid));

  GrayImage form = white_page(1000, 1400);
  for (std::uint32_t k = 0; k < 12; ++k) fill_rect(form, 300, 150 + k * 90, 600, 2);
  testing::draw_text_lines(form, 80, 130, 200, 12, 90);
  EXPECT_FALSE(has_table(form));

  // Three horizontal lines over two vertical ones: no grid, and a third
  // vertical line makes one.
  GrayImage two = white_page(1000, 1000);
  for (std::uint32_t k = 0; k < 3; ++k) fill_rect(two, 100, 200 + k * 200, 800, 2);
  fill_rect(two, 150, 150, 2, 500);
  fill_rect(two, 850, 150, 2, 500);
  EXPECT_FALSE(has_table(two));
  fill_rect(two, 500, 150, 2, 500);
  EXPECT_TRUE(has_table(two));
}

TEST(PageLayout, LargePagesAreAnalysedReduced) {
  // A grid drawn at 300 dpi scale on a page three times the working size.
  GrayImage big = white_page(2480, 3508);
  testing::draw_grid(big, 200, 300, 2000, 1200, 5, 4, 6);
  EXPECT_TRUE(has_table(big));
}

TEST(PageLayout, ReductionFactorAndSize) {
  struct Case {
    std::uint32_t w, h, rw, rh;
  };
  for (const Case& c : {Case{2400, 3000, 800, 1000}, Case{1200, 800, 1200, 800}, Case{3600, 100, 1200, 34},
                        Case{1201, 10, 601, 5}, Case{1, 1, 1, 1}}) {
    const GrayImage reduced = reduce_for_layout(white_page(c.w, c.h, 77));
    EXPECT_EQ(reduced.width, c.rw) << c.w << "x" << c.h;
    EXPECT_EQ(reduced.height, c.rh) << c.w << "x" << c.h;
    EXPECT_EQ(reduced.pixels, std::vector<std::uint8_t>(std::size_t{c.rw} * c.rh, 77));
  }
  // Each reduced pixel is the floor of its block's mean; edge blocks hold fewer pixels.
  GrayImage page = white_page(3601, 3, 0);
  page.pixels[0] = 10;
  page.pixels[1] = 11;
  page.pixels[3601] = 12;
  page.pixels[3600] = 200;  // s is 4: the last block is one column of three rows
  const GrayImage reduced = reduce_for_layout(page);
  ASSERT_EQ(reduced.width, 901u);
  ASSERT_EQ(reduced.height, 1u);
  EXPECT_EQ(reduced.pixels[0], (10 + 11 + 12) / 12);
  EXPECT_EQ(reduced.pixels[900], 200 / 3);
}

std::vector<std::uint8_t> dark_map(std::uint32_t w, std::uint32_t h) {
  return std::vector<std::uint8_t>(std::size_t{w} * h, 0);
}

void mark(std::vector<std::uint8_t>& dark, std::uint32_t w, std::uint32_t x, std::uint32_t y, std::uint32_t len,
          bool horizontal) {
  for (std::uint32_t k = 0; k < len; ++k) dark[horizontal ? std::size_t{y} * w + x + k : std::size_t{y + k} * w + x] = 1;
}

TEST(PageLayout, GapsOfOneAndTwoAreBridged) {
  constexpr std::uint32_t kW = 400, kH = 100;
  for (const std::uint32_t gap : {0u, 1u, 2u, 3u}) {
    std::vector<std::uint8_t> dark = dark_map(kW, kH);
    mark(dark, kW, 10, 50, 190, true);
    mark(dark, kW, 200 + gap, 50, 190 - gap, true);
    const auto lines = detect_ruling_lines(dark, kW, kH, LineDirection::Horizontal);
    if (gap < 3) {
      ASSERT_EQ(lines.size(), 1u) << gap;
      EXPECT_EQ(lines[0].start, 10u);
      EXPECT_EQ(lines[0].end, 389u);
      EXPECT_NEAR(lines[0].intercept, 50.0, 1e-9);
      EXPECT_NEAR(lines[0].slope, 0.0, 1e-9);
    } else {
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[0].end, 199u);
      EXPECT_EQ(lines[1].start, 203u);
    }
    // The same along a column.
    std::vector<std::uint8_t> column = dark_map(kH, kW);
    mark(column, kH, 50, 10, 190, false);
    mark(column, kH, 50, 200 + gap, 190 - gap, false);
    EXPECT_EQ(detect_ruling_lines(column, kH, kW, LineDirection::Vertical).size(), gap < 3 ? 1u : 2u) << gap;
  }
}

TEST(PageLayout, ShortRunsAndHeavyBarsAreNoLines) {
  constexpr std::uint32_t kW = 400, kH = 300;  // shortest horizontal run 60, thickest 8 (300 / 60 is 5)
  const auto lines_of = [&](std::uint32_t len, std::uint32_t rows) {
    std::vector<std::uint8_t> dark = dark_map(kW, kH);
    for (std::uint32_t r = 0; r < rows; ++r) mark(dark, kW, 20, 100 + r, len, true);
    return detect_ruling_lines(dark, kW, kH, LineDirection::Horizontal);
  };
  EXPECT_EQ(lines_of(60, 1).size(), 1u);
  EXPECT_EQ(lines_of(59, 1).size(), 0u);
  // A bar of six rows is dark on eight with its neighbours: kept; seven are nine: dropped.
  const auto six = lines_of(300, 6);
  ASSERT_EQ(six.size(), 1u);
  EXPECT_NEAR(six[0].thickness, 8.0, 1e-9);
  EXPECT_NEAR(six[0].intercept, 102.5, 1e-9);
  EXPECT_TRUE(lines_of(300, 7).empty());
  EXPECT_TRUE(lines_of(300, 40).empty());

  GrayImage page = white_page(1000, 1000);
  for (std::uint32_t k = 0; k < 4; ++k) fill_rect(page, 100, 100 + k * 200, 800, 30);
  for (std::uint32_t k = 0; k < 4; ++k) fill_rect(page, 100 + k * 250, 100, 30, 630);
  EXPECT_FALSE(has_table(page));
}

TEST(PageLayout, PagesOneOrTwoPixelsAcrossReadOnlyTheirOwnRows) {
  // Each case's map is dark on the named rows; the lines are what each
  // direction finds (a line along a single row or column, or none).
  struct Case {
    const char* name;
    std::uint32_t w, h;
    std::vector<std::uint32_t> dark_rows;
    std::size_t horizontal, vertical;
    double thickness;  // of the one line found, when one is
  };
  const std::vector<Case> cases = {
      {"one dark row", 100, 1, {0}, 1, 0, 1.0},
      {"one dark column", 1, 100, {}, 0, 1, 1.0},
      {"two rows, the first dark", 100, 2, {0}, 1, 0, 2.0},
      {"two rows, the second dark", 100, 2, {1}, 1, 0, 2.0},
      {"three rows, the middle dark", 100, 3, {1}, 1, 0, 3.0},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> dark = dark_map(c.w, c.h);
    for (const std::uint32_t y : c.dark_rows) mark(dark, c.w, 0, y, c.w, true);
    if (c.w == 1) mark(dark, c.w, 0, 0, c.h, false);
    const auto h = detect_ruling_lines(dark, c.w, c.h, LineDirection::Horizontal);
    const auto v = detect_ruling_lines(dark, c.w, c.h, LineDirection::Vertical);
    ASSERT_EQ(h.size(), c.horizontal) << c.name;
    ASSERT_EQ(v.size(), c.vertical) << c.name;
    const RulingLine& line = h.empty() ? v.at(0) : h[0];
    EXPECT_EQ(line.start, 0u) << c.name;
    EXPECT_EQ(line.end, std::max(c.w, c.h) - 1) << c.name;
    EXPECT_NEAR(line.thickness, c.thickness, 1e-9) << c.name;
  }
  // A five-pixel, one-row bitmap page: no table, and no read outside its rows.
  const std::vector<std::uint8_t> pbm = bytes_of("P4\t5\t1\t5");
  const auto tiny = analyse_page_layout(pbm, kPageImageMaxPixels);
  ASSERT_TRUE(tiny) << tiny.error();
  EXPECT_FALSE(*tiny);
}

TEST(PageLayout, CrossingRule) {
  const RulingLine h{100, 500, 200.0, 0.0, 3.0};
  struct Case {
    const char* name;
    RulingLine v;
    bool crosses;
  };
  const std::vector<Case> cases = {
      {"through the middle", {100, 300, 300.0, 0.0, 3.0}, true},
      {"ends three short of the line", {0, 197, 300.0, 0.0, 3.0}, true},
      {"ends four short of the line", {0, 196, 300.0, 0.0, 3.0}, false},
      {"three beyond the line's end", {100, 300, 503.0, 0.0, 3.0}, true},
      {"four beyond the line's end", {100, 300, 504.0, 0.0, 3.0}, false},
      {"before the line's start", {100, 300, 96.0, 0.0, 3.0}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ruling_lines_cross(h, c.v), c.crosses) << c.name;
  // Lines whose slopes make them parallel never meet.
  EXPECT_FALSE(ruling_lines_cross(RulingLine{0, 1000, 0.0, 1.0, 3.0}, RulingLine{0, 1000, 0.0, 1.0, 3.0}));
  // A tilted pair: the meeting point follows both slopes.
  const RulingLine tilted_h{0, 1000, 100.0, 0.01, 3.0};
  const RulingLine tilted_v{90, 120, 500.0, -0.01, 3.0};
  EXPECT_TRUE(ruling_lines_cross(tilted_h, tilted_v));

  const std::vector<RulingLine> vs = {{100, 300, 150.0, 0, 3}, {100, 300, 250.0, 0, 3}, {100, 300, 350.0, 0, 3}};
  const std::vector<RulingLine> hs = {h, {100, 260, 150.0, 0, 3}, {100, 500, 250.0, 0, 3}};
  const auto grid = lines_crossing_others(hs, vs);
  ASSERT_EQ(grid.size(), 2u);
  EXPECT_EQ(grid[0].intercept, 200.0);
  EXPECT_EQ(grid[1].intercept, 250.0);
  EXPECT_TRUE(lines_crossing_others(hs, {}).empty());
  EXPECT_TRUE(lines_crossing_others(hs, std::span(vs).first(2)).empty());
}

TEST(PageLayout, DataThatIsNoImageIsAnError) {
  const std::vector<std::uint8_t> text = bytes_of("a page of words");
  EXPECT_EQ(analyse_page_layout(text, kPageImageMaxPixels).error(), kUnknownImageFormatMessage);
  EXPECT_EQ(analyse_page_layout(testing::pgm_bytes(white_page(100, 51)), 5000).error(),
            "the image is too large (100 × 51)");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::doc_extract

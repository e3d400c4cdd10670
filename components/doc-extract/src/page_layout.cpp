// Ruled-table test: ruling lines on a reduced, binarised page, fitted from
// running sums, and a grid of crossings.
#include "doc-extract/page_layout.hpp"

#include <algorithm>
#include <cmath>

namespace bv::doc_extract {

namespace {

// A line still being followed down the rows. Each run counts as its length in points at its
// centre, and only weighted sums are kept, so fit needs no list of runs.
struct ActiveLine {
  std::uint64_t start, end, last;
  double n = 0, cn = 0, rn = 0, ccn = 0, crn = 0;

  void add(std::uint64_t s, std::uint64_t e, std::uint64_t r) {
    // Both ends are inclusive: a run from 10 to 13 has length 4 and centre 11.5.
    const double len = static_cast<double>(e - s + 1);
    const double c = static_cast<double>(s + e) / 2.0;
    const double rr = static_cast<double>(r);
    n += len;
    cn += c * len;
    rn += rr * len;
    ccn += c * c * len;
    crn += c * rr * len;
    start = std::min(start, s);
    end = std::max(end, e);
    last = r;
  }

  // Weighted least squares of row against centre. Runs 0 to 10 on row 5 and 10 to 20 on row 6 give
  // means 10 and 5.5 and a variance of 25, so the slope is 2.5 / 25 = 0.1 and the intercept 4.5.
  RulingLine fit() const {
    const double mc = cn / n, mr = rn / n;
    const double var = ccn / n - mc * mc;
    RulingLine line;
    line.start = start;
    line.end = end;
    // When the centres hardly differ, as with equal runs stacked on each other, the slope has no
    // basis and the line is taken as level.
    line.slope = var >= 1.0 ? (crn / n - mc * mr) / var : 0.0;
    line.intercept = mr - line.slope * mc;
    // The mean number of rows per position. trace_lines also counts a position dark from its
    // neighbouring rows, so a line one pixel high inside the page measures about 3.
    line.thickness = n / static_cast<double>(end - start + 1);
    return line;
  }
};

// The lines of a map laid out as `lines` rows of `along` flags each.
std::vector<RulingLine> trace_lines(std::span<const std::uint8_t> dark, std::size_t along, std::size_t lines,
                                    std::uint64_t shortest, double thickest) {
  constexpr std::size_t kBridged = 2;
  std::vector<RulingLine> result;
  std::vector<ActiveLine> active, still;
  std::vector<std::uint8_t> on(along);
  const auto emit = [&](const ActiveLine& a) {
    // Solid blocks also form long stacked runs; the thickness limit drops them.
    RulingLine line = a.fit();
    if (line.thickness <= thickest) result.push_back(line);
  };
  for (std::size_t r = 0; r < lines; ++r) {
    // A position is dark when it or the same position in a neighbouring row
    // is; each row is read through its own span so no index leaves it.
    const auto row_at = [&](std::size_t k) { return dark.subspan(k * along, along); };
    const auto row = row_at(r);
    for (std::size_t p = 0; p < along; ++p) on[p] = row[p] != 0;
    if (r > 0) {
      const auto above = row_at(r - 1);
      for (std::size_t p = 0; p < along; ++p) on[p] |= above[p] != 0;
    }
    if (r + 1 < lines) {
      const auto below = row_at(r + 1);
      for (std::size_t p = 0; p < along; ++p) on[p] |= below[p] != 0;
    }
    // Joins a run to the first line that was extended on the previous row and overlaps it. That
    // line's last then equals r, so a second run on the same row cannot join it and looks for
    // another line or starts its own.
    const auto take_run = [&](std::size_t s, std::size_t e) {
      if (e - s + 1 < shortest) return;
      for (ActiveLine& a : active) {
        if (r > 0 && a.last == r - 1 && s <= a.end && a.start <= e) {
          a.add(s, e, r);
          return;
        }
      }
      // The ends are set before add, which takes the minimum and maximum against them.
      ActiveLine fresh{s, e, r};
      fresh.add(s, e, r);
      active.push_back(fresh);
    };
    std::size_t p = 0;
    while (p < along) {
      if (!on[p]) {
        ++p;
        continue;
      }
      const std::size_t s = p;
      std::size_t last = p;
      // The run ends at its third off position in a row.
      for (++p; p < along; ++p) {
        if (on[p]) {
          last = p;
        } else if (p - last > kBridged) {
          break;
        }
      }
      // The run stops at its last dark position, so bridged gaps count in its length but trailing
      // light ones do not.
      take_run(s, last);
      p = last + 1;
    }
    still.clear();
    // A line that gained no run on this row can gain none later, so it is emitted now.
    for (const ActiveLine& a : active) {
      if (a.last == r) {
        still.push_back(a);
      } else {
        emit(a);
      }
    }
    active.swap(still);
  }
  for (const ActiveLine& a : active) emit(a);
  return result;
}

}  // namespace

GrayImage reduce_for_layout(GrayImage image) {
  const std::uint64_t longer = std::max(image.width, image.height);
  // The smallest whole factor that brings the longer side within kLayoutMaxSide, by rounding the
  // division up.
  const std::uint64_t s = std::max<std::uint64_t>((longer + kLayoutMaxSide - 1) / kLayoutMaxSide, 1);
  if (s == 1) return image;
  const std::size_t w = image.width, h = image.height;
  const std::size_t rw = (w + s - 1) / s, rh = (h + s - 1) / s;
  GrayImage out{static_cast<std::uint32_t>(rw), static_cast<std::uint32_t>(rh), std::vector<std::uint8_t>(rw * rh)};
  std::vector<std::uint64_t> sums(rw);
  for (std::size_t by = 0; by < rh; ++by) {
    std::fill(sums.begin(), sums.end(), 0);
    const std::size_t y_end = std::min<std::size_t>((by + 1) * s, h);
    for (std::size_t y = by * s; y < y_end; ++y) {
      const std::uint8_t* row = image.pixels.data() + y * w;
      for (std::size_t x = 0; x < w; ++x) sums[x / s] += row[x];
    }
    const std::size_t rows = y_end - by * s;
    for (std::size_t bx = 0; bx < rw; ++bx) {
      // Blocks at the right and bottom edges may be cut short: with w = 10 and s = 4 the third
      // block has 2 columns. Dividing by the real count keeps them from coming out too dark.
      const std::size_t cols = std::min<std::size_t>((bx + 1) * s, w) - bx * s;
      out.pixels[by * rw + bx] = static_cast<std::uint8_t>(sums[bx] / (rows * cols));
    }
  }
  return out;
}

std::vector<RulingLine> detect_ruling_lines(std::span<const std::uint8_t> dark, std::uint32_t width,
                                            std::uint32_t height, LineDirection direction) {
  const std::size_t w = width, h = height;
  // trace_lines cuts whole rows out of the map, so it needs at least w * h flags.
  if (w == 0 || h == 0 || dark.size() < w * h) return {};
  if (direction == LineDirection::Horizontal) {
    // A horizontal line needs 15 percent of the width, at least 40: a width of 1000 asks for 150.
    return trace_lines(dark, w, h, std::max<std::uint64_t>(15 * w / 100, 40),
                       std::max(static_cast<double>(h) / 60.0, 8.0));
  }
  // Columns become rows so both directions share one row-order pass.
  std::vector<std::uint8_t> columns(w * h);
  // In the result, start and end of a vertical line are rows, and its slope and intercept give a
  // column from a row.
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) columns[x * h + y] = dark[y * w + x];
  }
  return trace_lines(columns, h, w, std::max<std::uint64_t>(h / 50, 15), std::max(static_cast<double>(w) / 60.0, 8.0));
}

// With y = h.intercept + h.slope * x and x = v.intercept + v.slope * y, substitution gives x. Both
// lines may fall 3 pixels short: a level line ending at 400 still meets an upright one at 402.
bool ruling_lines_cross(const RulingLine& h, const RulingLine& v) {
  constexpr double kTolerance = 3.0;
  const double d = 1.0 - v.slope * h.slope;
  // The two lines are nearly parallel here, and the division below would have no usable result.
  if (std::abs(d) < 0.000001) return false;
  const double x = (v.slope * h.intercept + v.intercept) / d;
  if (x + kTolerance < static_cast<double>(h.start) || static_cast<double>(h.end) + kTolerance < x) return false;
  const double y = h.intercept + h.slope * x;
  return static_cast<double>(v.start) <= y + kTolerance && y <= static_cast<double>(v.end) + kTolerance;
}

std::vector<RulingLine> lines_crossing_others(std::span<const RulingLine> horizontal,
                                              std::span<const RulingLine> vertical) {
  std::vector<RulingLine> out;
  if (vertical.empty()) return out;
  for (const RulingLine& h : horizontal) {
    const auto crossed = std::count_if(vertical.begin(), vertical.end(),
                                       [&](const RulingLine& v) { return ruling_lines_cross(h, v); });
    if (crossed > 2) out.push_back(h);
  }
  return out;
}

// A page counts as a ruled table when at least three vertical lines each cross three or more
// horizontal lines that themselves cross three verticals. Two by two cells, with three lines each
// way, are enough; a single column with two verticals is not.
std::expected<bool, std::string> analyse_page_layout(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
  auto decoded = decode_image_bytes(bytes, max_pixels);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  const GrayImage page = reduce_for_layout(std::move(*decoded));
  const std::uint8_t threshold = otsu_threshold(page.pixels);
  std::vector<std::uint8_t> dark(page.pixels.size());
  for (std::size_t k = 0; k < dark.size(); ++k) dark[k] = page.pixels[k] < threshold;
  const auto h_lines = detect_ruling_lines(dark, page.width, page.height, LineDirection::Horizontal);
  const auto v_lines = detect_ruling_lines(dark, page.width, page.height, LineDirection::Vertical);
  const auto grid = lines_crossing_others(h_lines, v_lines);
  // Counting against grid rather than h_lines leaves out stray rules, such as an underline that
  // meets no columns.
  const auto columns = std::count_if(v_lines.begin(), v_lines.end(), [&](const RulingLine& v) {
    return std::count_if(grid.begin(), grid.end(), [&](const RulingLine& h) { return ruling_lines_cross(h, v); }) >= 3;
  });
  return columns >= 3;
}

}  // namespace bv::doc_extract

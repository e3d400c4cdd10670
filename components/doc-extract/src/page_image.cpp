// Page images: checked decoding, PNG for a cloud model, and the prepared
// gray page with its ruling lines erased.
#include "doc-extract/page_image.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>

#include "image_decode.hpp"

namespace bv::doc_extract {

namespace {

using namespace image_detail;

// Steps shared by decoding and re-encoding: the format, the header size, the
// pixel limit, then the decoding under the budget.
std::expected<DecodedPixels, std::string> decode_checked(std::span<const std::uint8_t> bytes,
                                                         std::uint64_t max_pixels, bool want_gray) {
  // The format, the header size and the pixel limit are checked before decode_pixels runs, so an
  // oversized image is refused on its header alone.
  const auto format = sniff_image_format(bytes);
  if (!format) return std::unexpected(format.error());
  const auto size = read_header_size(*format, bytes);
  if (!size) return std::unexpected(size.error());
  // Widening the width first makes this a 64-bit product. An image of exactly max_pixels still
  // passes.
  if (std::uint64_t{size->width} * size->height > max_pixels) {
    return std::unexpected(fmt::format("the image is too large ({} × {})", size->width, size->height));
  }
  return decode_pixels(*format, bytes, max_pixels, decode_budget(max_pixels), want_gray);
}

}  // namespace

// The budget grows with the pixel limit but does not fall below kDecodeBudgetFloor, so a small
// limit still leaves the decoder room to work. Capping max_pixels before the multiplication keeps
// a huge limit from wrapping round to a small budget.
std::uint64_t decode_budget(std::uint64_t max_pixels) {
  const std::uint64_t cap = std::numeric_limits<std::uint64_t>::max() / kDecodeBytesPerPixel;
  return std::max(std::min(max_pixels, cap) * kDecodeBytesPerPixel, kDecodeBudgetFloor);
}

std::expected<ImageSize, std::string> read_image_dimensions(std::span<const std::uint8_t> bytes) {
  const auto format = sniff_image_format(bytes);
  if (!format) return std::unexpected(format.error());
  return read_header_size(*format, bytes);
}

std::expected<GrayImage, std::string> decode_image_bytes(std::span<const std::uint8_t> bytes,
                                                         std::uint64_t max_pixels) {
  auto decoded = decode_checked(bytes, max_pixels, true);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return to_gray(std::move(*decoded));
}

std::expected<std::string, std::string> load_image_checked(std::span<const std::uint8_t> bytes,
                                                           std::uint64_t max_pixels) {
  // Unlike decode_image_bytes, this does not ask for gray, since to_gray_or_rgb may keep the
  // colour.
  auto decoded = decode_checked(bytes, max_pixels, false);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return encode_png(to_gray_or_rgb(std::move(*decoded)));
}

// Turns the page clockwise by quarters, counted modulo 4, so 5 acts as 1. In an image 3 wide and 2
// high, one turn sends the top left pixel to index 0 * 2 + (2 - 1 - 0) = 1, the top right of the 2
// wide result.
GrayImage turn_quarters(GrayImage image, std::uint32_t quarter_turns) {
  const std::uint32_t turns = quarter_turns % 4;
  if (turns == 0) return image;
  const std::size_t w = image.width, h = image.height;
  GrayImage out;
  // An odd number of quarters swaps the sides, so rows of the result are h long in cases 1 and 3
  // below.
  out.width = turns == 2 ? image.width : image.height;
  out.height = turns == 2 ? image.height : image.width;
  out.pixels.resize(w * h);
  const std::uint8_t* src = image.pixels.data();
  std::uint8_t* dst = out.pixels.data();
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const std::uint8_t v = src[y * w + x];
      switch (turns) {
        case 1:  // to column h - 1 - y, row x
          dst[x * h + (h - 1 - y)] = v;
          break;
        case 2:
          dst[(h - 1 - y) * w + (w - 1 - x)] = v;
          break;
        default:  // to column y, row w - 1 - x
          dst[(w - 1 - x) * h + y] = v;
      }
    }
  }
  return out;
}

// Picks the split that maximises the squared gap between the two class means, weighted by both
// class sizes. Callers treat a pixel as dark when it is below the result, hence the t + 1. With
// half the pixels at 10 and half at 200, the best split is first met at t = 10 and 11 is returned;
// later equal splits do not replace it. Empty input or a single gray value gives 0, so nothing
// counts as dark.
std::uint8_t otsu_threshold(std::span<const std::uint8_t> pixels) {
  std::array<std::uint64_t, 256> hist{};
  for (const std::uint8_t v : pixels) ++hist[v];
  const std::uint64_t n = pixels.size();
  double total = 0;
  for (int v = 0; v < 256; ++v) total += static_cast<double>(v) * static_cast<double>(hist[v]);
  std::uint64_t wb = 0;
  double sb = 0, best = 0;
  std::uint8_t threshold = 0;
  for (int t = 0; t < 256; ++t) {
    wb += hist[t];
    // While the dark class is empty its mean would divide by zero; the break below does the same
    // for an empty light class.
    if (wb == 0) continue;
    const std::uint64_t wf = n - wb;
    if (wf == 0) break;
    sb += static_cast<double>(t) * static_cast<double>(hist[t]);
    const double mean_gap = sb / static_cast<double>(wb) - (total - sb) / static_cast<double>(wf);
    const double between = mean_gap * mean_gap * static_cast<double>(wb) * static_cast<double>(wf);
    if (between > best) {
      best = between;
      threshold = static_cast<std::uint8_t>(std::min(t + 1, 255));
    }
  }
  return threshold;
}

namespace {

// One bit a pixel: a full-page byte map would cost as much in fresh pages
// as the scans themselves.
class PixelMask {
 public:
  explicit PixelMask(std::size_t n) : words_((n + 63) / 64, 0) {}
  void set(std::size_t k) { words_[k / 64] |= std::uint64_t{1} << (k % 64); }
  void set_range(std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) set(k);
  }
  // Calls fn(k) for every set bit.
  template <typename Fn>
  void for_each(Fn fn) const {
    for (std::size_t w = 0; w < words_.size(); ++w) {
      // Clearing the lowest set bit each time visits the set bits in ascending order and skips
      // empty words at once.
      for (std::uint64_t bits = words_[w]; bits != 0; bits &= bits - 1) fn(w * 64 + std::countr_zero(bits));
    }
  }

 private:
  std::vector<std::uint64_t> words_;
};

}  // namespace

// Marks long dark runs in both directions first and paints them white last. Painting the
// horizontal ones at once would cut vertical lines at each crossing, and the pieces could fall
// below lv.
void erase_ruling_lines(GrayImage& image) {
  const std::size_t w = image.width, h = image.height;
  if (w == 0 || h == 0) return;
  const std::uint8_t threshold = otsu_threshold(image.pixels);
  if (threshold == 0) return;
  // The pixels stay as they are until the end, so darkness is read from them.
  const std::uint8_t* px = image.pixels.data();
  PixelMask mark(w * h);
  // A run must cover a fifteenth of the side and at least 60 pixels: a width of 2400 asks for 160,
  // a width of 600 for 60 rather than 40. Shorter dark runs, such as strokes of letters, stay.
  const std::size_t lh = std::max<std::size_t>(w / 15, 60);
  const std::size_t lv = std::max<std::size_t>(h / 15, 60);
  // Horizontal runs, with the rows above and below.
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* row = px + y * w;
    std::size_t x = 0;
    while (x < w) {
      if (row[x] >= threshold) {
        ++x;
        continue;
      }
      const std::size_t start = x;
      while (x < w && row[x] < threshold) ++x;
      if (x - start < lh) continue;
      // The clamps keep the neighbouring rows on the page; x is one past the run, as set_range
      // leaves out its end.
      for (std::size_t r = (y == 0 ? 0 : y - 1); r <= std::min(y + 1, h - 1); ++r) mark.set_range(r * w + start, r * w + x);
    }
  }
  // Vertical runs, followed down all columns at once so the scan stays in
  // row order; a run's columns and those beside it are marked where it ends.
  std::vector<std::uint32_t> run_start(w, 0);
  // run_start[x] is the row after the last light pixel seen in column x, so the dark run is the
  // half-open range from there to end.
  const auto close_run = [&](std::size_t x, std::size_t end) {
    if (end - run_start[x] < lv) return;
    for (std::size_t c = (x == 0 ? 0 : x - 1); c <= std::min(x + 1, w - 1); ++c) {
      for (std::size_t r = run_start[x]; r < end; ++r) mark.set(r * w + c);
    }
  };
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* row = px + y * w;
    for (std::size_t x = 0; x < w; ++x) {
      if (row[x] >= threshold) {
        if (y - run_start[x] >= lv) close_run(x, y);
        run_start[x] = static_cast<std::uint32_t>(y + 1);
      }
    }
  }
  // Runs that reach the bottom edge meet no light pixel, so they are closed here with h as their
  // end.
  for (std::size_t x = 0; x < w; ++x) close_run(x, h);
  mark.for_each([&](std::size_t k) { image.pixels[k] = 255; });
}

std::string encode_pgm(const GrayImage& image) {
  // One byte a pixel follows the header directly, so a 3 by 2 page is "P5\n3 2\n255\n" and 6
  // bytes, 17 in all.
  std::string out = fmt::format("P5\n{} {}\n255\n", image.width, image.height);
  out.append(reinterpret_cast<const char*>(image.pixels.data()), image.pixels.size());
  return out;
}

std::expected<std::string, std::string> prepare_ocr_image(std::span<const std::uint8_t> bytes,
                                                          std::uint64_t max_pixels, bool strip_lines,
                                                          std::uint32_t quarter_turns) {
  auto decoded = decode_image_bytes(bytes, max_pixels);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // Turning comes first, so the least run lengths in erase_ruling_lines are taken from the sides
  // of the turned page.
  GrayImage page = turn_quarters(std::move(*decoded), quarter_turns);
  if (strip_lines) erase_ruling_lines(page);
  return encode_pgm(page);
}

}  // namespace bv::doc_extract

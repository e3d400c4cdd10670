// Page images for text recognition, on any bytes: PNG, JPEG and the PNM
// forms. The first byte holds the options (bit 0: erase ruling lines, bits 1
// and 2: quarter turns). A decoded image holds width × height pixels within
// the pixel limit; the prepared page and the checked PNG decode again to the
// same size (turned for odd quarter turns); the layout test answers.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "doc-extract/page_image.hpp"
#include "doc-extract/page_layout.hpp"
#include "fuzz/check.hpp"
#include "fuzz/heap_bound.hpp"

namespace {

namespace de = bv::doc_extract;

constexpr std::uint64_t kMaxPixels = 1 << 18;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// One input's checks, run within the heap bound below.
static int check_input(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool strip = (data[0] & 1) != 0;
  const std::uint32_t turns = (data[0] >> 1) & 3;
  const std::span<const std::uint8_t> image(data + 1, size - 1);

  const auto decoded = de::decode_image_bytes(image, kMaxPixels);
  if (decoded) {
    BV_FUZZ_CHECK(std::uint64_t{decoded->width} * decoded->height <= kMaxPixels);
    BV_FUZZ_CHECK(decoded->pixels.size() == std::size_t{decoded->width} * decoded->height);
  } else {
    BV_FUZZ_CHECK(!decoded.error().empty());
  }

  const auto prepared = de::prepare_ocr_image(image, kMaxPixels, strip, turns);
  BV_FUZZ_CHECK(prepared.has_value() == decoded.has_value());
  if (prepared && decoded) {
    const auto again = de::decode_image_bytes(bytes_of(*prepared), kMaxPixels);
    BV_FUZZ_CHECK(again.has_value());
    const bool sideways = turns % 2 == 1;
    BV_FUZZ_CHECK(again->width == (sideways ? decoded->height : decoded->width));
    BV_FUZZ_CHECK(again->height == (sideways ? decoded->width : decoded->height));
  }

  const auto png = de::load_image_checked(image, kMaxPixels);
  if (png && decoded) {
    const auto again = de::decode_image_bytes(bytes_of(*png), kMaxPixels);
    BV_FUZZ_CHECK(again.has_value());
    BV_FUZZ_CHECK(again->width == decoded->width && again->height == decoded->height);
  }

  const auto layout = de::analyse_page_layout(image, kMaxPixels);
  BV_FUZZ_CHECK(layout.has_value() == decoded.has_value());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int result = 0;
  bv::fuzz::within_heap_bound([&] { result = check_input(data, size); });
  return result;
}

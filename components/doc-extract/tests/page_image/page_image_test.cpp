// Page images: formats told by their bytes, the pixel limit, decoding of
// every supported layout against ImageMagick's reading of the same file,
// PNG for a cloud model, quarter turns, the PGM page and line erasure.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "doc-extract/page_image.hpp"
#include "support/fixtures.hpp"
#include "support/image_fixtures.hpp"

namespace bv::doc_extract {
namespace {
namespace BV_UNITY_ID {

using testing::bytes_of;
using testing::magick;
using testing::magick_raw;
using testing::magick_samples;

// Neither side is a multiple of 8, so a PBM row ends in 3 padding bits (37 bits in 5 bytes) and
// the last JPEG blocks are only partly covered. The sides also differ, so a decoder that swaps
// width and height fails the size checks.
constexpr std::uint32_t kW = 37, kH = 23;

// Distinct, smooth samples with a little colour: lossy coders keep them close.
std::string source_rgb() {
  // Three bytes a pixel in R, G, B order, row by row, 37 × 23 × 3 = 2553 in all.
  std::string s;
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      // The modulus keeps the value within a byte: at x 36, y 22 it is 248 + 66 = 314, which
      // becomes 58.
      const int base = static_cast<int>((x * 255) / kW + (y * 3)) % 256;
      // The clamps stop a channel from wrapping round in the cast: a base of 252 gives red 255
      // instead of 2, and a base of 3 gives blue 0 instead of 253.
      s += static_cast<char>(std::min(255, base + 6));
      s += static_cast<char>(base);
      s += static_cast<char>(std::max(0, base - 6));
    }
  }
  return s;
}

std::string source_gray() {
  std::string s;
  // 37 is odd, so the first 256 samples take each byte value exactly once, and the 851 pixels
  // therefore cover the whole gray range. Neighbours lie far apart, so a sample read one place off
  // shows up as a large gap.
  for (std::uint32_t k = 0; k < kW * kH; ++k) s += static_cast<char>((k * 37) % 256);
  return s;
}

// The largest difference between our gray and ImageMagick's.
int max_gap(const GrayImage& ours, std::string_view theirs) {
  // An EXPECT, because googletest's ASSERT macros return without a value and cannot stand in a
  // function that returns int. A size mismatch is recorded here, and the loop then stops at the
  // shorter of the two, so neither is read past its end.
  EXPECT_EQ(ours.pixels.size(), theirs.size());
  int gap = 0;
  for (std::size_t k = 0; k < std::min(ours.pixels.size(), theirs.size()); ++k) {
    // Plain char may be signed: without the cast a sample of 200 could be read as -56 and give a
    // false gap of 256.
    gap = std::max(gap, std::abs(int{ours.pixels[k]} - int{static_cast<unsigned char>(theirs[k])}));
  }
  return gap;
}

// One layout to decode: the source is written to the output format with the options, and the gray
// read back may differ from ImageMagick's by at most the tolerance.
struct DecodeCase {
  const char* name;
  bool rgb_source;
  std::string options;  // ImageMagick's, before the output
  std::string output;   // file name, its extension naming the format
  // In gray levels: 0 for gray kept without loss, 1 for colour kept without loss and for gray
  // JPEG, 4 for colour JPEG.
  int tolerance;
};

class DecodeEveryLayout : public ::testing::TestWithParam<DecodeCase> {};

// Both readers get the same encoded file, so what the coder lost does not count: the gap measures
// the decoder alone, not its distance from the source samples.
TEST_P(DecodeEveryLayout, MatchesImageMagicksGray) {
  const DecodeCase& c = GetParam();
  const std::string file = magick_raw(c.rgb_source ? source_rgb() : source_gray(), kW, kH, c.rgb_source, c.options,
                                      c.output);
  const auto size = read_image_dimensions(bytes_of(file));
  // The message is built only when the assertion fails, so the error is not asked of a successful
  // result. The other assertions that stream an error rely on this too.
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(*size, (ImageSize{kW, kH}));
  const auto gray = decode_image_bytes(bytes_of(file), kPageImageMaxPixels);
  ASSERT_TRUE(gray) << gray.error();
  ASSERT_EQ(gray->width, kW);
  ASSERT_EQ(gray->height, kH);
  // ImageMagick composes nothing and weighs colours as Rec. 709 does.
  const std::string theirs = magick_samples(file, "gray", "-alpha off -colorspace sRGB -grayscale Rec709Luma");
  // Compared only after the width and height are confirmed, so equal offsets mean the same pixel
  // on both sides.
  EXPECT_LE(max_gap(*gray, theirs), c.tolerance);
}

// The options force the layout where the extension alone would not, such as the colour type, bit
// depth, interlacing or plain text samples. The bitmap cases are cut to black and white before
// writing, which is why they can demand an exact match.
INSTANTIATE_TEST_SUITE_P(
    Formats, DecodeEveryLayout,
    ::testing::Values(DecodeCase{"png_gray", false, "", "page.png", 0},
                      DecodeCase{"png_rgb", true, "-define png:color-type=2", "page.png", 1},
                      DecodeCase{"png_rgba", true, "-alpha set -channel A -fx 0.5 +channel -define png:color-type=6",
                                 "page.png", 1},
                      DecodeCase{"png_gray_alpha", false, "-alpha set -channel A -fx 0.3 +channel", "page.png", 0},
                      DecodeCase{"png_16_bit", true, "-depth 16 -define png:bit-depth=16", "page.png", 1},
                      DecodeCase{"png_palette", true, "-colors 16 -type Palette", "page8.png", 1},
                      DecodeCase{"png_interlaced", true, "-interlace PNG", "page.png", 1},
                      DecodeCase{"jpeg_baseline", true, "-quality 95", "page.jpg", 4},
                      DecodeCase{"jpeg_progressive", true, "-quality 95 -interlace JPEG", "page.jpg", 4},
                      DecodeCase{"jpeg_gray", false, "-quality 95", "page.jpg", 1},
                      DecodeCase{"jpeg_cmyk", true, "-colorspace CMYK -quality 95", "page.jpg", 4},
                      DecodeCase{"pgm_raw", false, "", "page.pgm", 0},
                      DecodeCase{"pgm_plain", false, "-compress none", "page.pgm", 0},
                      DecodeCase{"pgm_16_bit", false, "-depth 16", "page.pgm", 0},
                      DecodeCase{"ppm_raw", true, "", "page.ppm", 1},
                      DecodeCase{"ppm_plain", true, "-compress none", "page.ppm", 1},
                      DecodeCase{"pbm_raw", false, "-threshold 50%", "page.pbm", 0},
                      DecodeCase{"pbm_plain", false, "-threshold 50% -compress none", "page.pbm", 0},
                      DecodeCase{"pam_rgba", true, "-alpha set", "page.pam", 1},
                      DecodeCase{"pam_gray", false, "", "page.pam", 0}),
    testing::CaseName{});

TEST(PageImage, CmykJpegKeepsItsInksApart) {
  // Pure cyan, magenta and black patches: a decoder that took the inks as
  // colours would give them near-equal grays.
  std::string rgb;
  // k % 30 is the column, so the patches are three upright bands ten columns wide, the same in all
  // ten rows.
  for (std::uint32_t k = 0; k < 30 * 10; ++k) {
    const std::uint32_t patch = (k % 30) / 10;
    // The explicit length of 3 is needed: the cyan literal starts with a zero byte and would
    // otherwise make an empty string.
    rgb += patch == 0 ? std::string("\x00\xFF\xFF", 3) : patch == 1 ? std::string("\xFF\x00\xFF", 3) : std::string(3, '\0');
  }
  const std::string file = magick_raw(rgb, 30, 10, true, "-colorspace CMYK -quality 100", "inks.jpg");
  const auto gray = decode_image_bytes(bytes_of(file), kPageImageMaxPixels);
  ASSERT_TRUE(gray) << gray.error();
  // Offsets 5, 15 and 25 lie in the first row, in the middle of each band, away from the edges
  // where JPEG blurs neighbours together. Cyan is 0.7874 × 255, about 201, and magenta 0.2848 ×
  // 255, about 73.
  EXPECT_NEAR(gray->pixels[5], 201, 8);   // cyan: 0.7152 + 0.0722
  EXPECT_NEAR(gray->pixels[15], 73, 8);   // magenta: 0.2126 + 0.0722
  EXPECT_LE(gray->pixels[25], 8);         // black
}

// 100 × 50 is exactly the 5000 allowed and must pass; one more row makes 5100 and must be refused.
TEST(PageImage, PixelLimitIsInclusiveForEveryFormat) {
  const GrayImage fits = testing::white_page(100, 50, 200);
  const GrayImage over = testing::white_page(100, 51, 200);
  const std::string fits_pgm = encode_pgm(fits), over_pgm = encode_pgm(over);
  for (const char* ext : {"png", "jpg", "pgm", "pam"}) {
    // ImageMagick converts the page for the other formats, while the PGM case uses the encoder's
    // own bytes.
    const std::string a = ext == std::string("pgm") ? fits_pgm : magick(fits_pgm, "fits.pgm", "", std::string("f.") + ext);
    const std::string b = ext == std::string("pgm") ? over_pgm : magick(over_pgm, "over.pgm", "", std::string("o.") + ext);
    const auto passed = decode_image_bytes(bytes_of(a), 5000);
    ASSERT_TRUE(passed) << ext << ": " << passed.error();
    EXPECT_EQ(passed->pixels.size(), 5000u) << ext;
    EXPECT_EQ(decode_image_bytes(bytes_of(b), 5000).error(), "the image is too large (100 × 51)") << ext;
    EXPECT_EQ(load_image_checked(bytes_of(b), 5000).error(), "the image is too large (100 × 51)") << ext;
    // A quarter turn is asked for here, yet the message names the size as stored, 100 × 51, not
    // the turned 51 × 100.
    EXPECT_EQ(prepare_ocr_image(bytes_of(b), 5000, true, 1).error(), "the image is too large (100 × 51)") << ext;
  }
}

// Products that overflow 32 bits, and headers with no pixels behind them:
// refused from the header before anything is allocated.
TEST(PageImage, HugeHeadersAreRefusedBeforeDecoding) {
  // In 32 bits 65536 × 65536 would wrap to 0 and 4294967295 squared to 1, and both would slip
  // under a limit. The P7 product still fits in 64 bits, but not once it is multiplied by its four
  // channels.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"P5\n100000 100000\n255\n", "the image is too large (100000 × 100000)"},
      {"P4\n4294967295 2\n", "the image is too large (4294967295 × 2)"},
      {"P7\nWIDTH 4294967295\nHEIGHT 4294967295\nDEPTH 4\nMAXVAL 65535\nENDHDR\n",
       "the image is too large (4294967295 × 4294967295)"},
      {"P2\n65536 65536\n255\n0 0 0", "the image is too large (65536 × 65536)"},
  };
  for (const auto& [header, message] : cases) {
    EXPECT_EQ(decode_image_bytes(bytes_of(header), kPageImageMaxPixels).error(), message) << header;
  }
  // Reading the dimensions takes no pixel limit, so a size that decoding refuses is still
  // reported.
  EXPECT_EQ(read_image_dimensions(bytes_of("P5\n100000 100000\n255\n")), (ImageSize{100000, 100000}));
}

TEST(PageImage, RefusedAndUnknownFormats) {
  // A literal without an explicit length ends at its first zero byte, so the Qoi entry is just the
  // four bytes "qoif": the leading mark must be enough by itself. Marks that contain zeros, as in
  // Tiff, Ico and Avif, need the length. Tga is the odd one, told by a signature in its last 26
  // bytes.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"GIF89a\x01\x00\x01\x00", "Gif"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "WebP"},
      {std::string("II*\0\x08\0\0\0", 8), "Tiff"},
      {std::string("MM\0*\0\0\0\x08", 8), "Tiff"},
      {"DDS |\0\0\0", "Dds"},
      {"BM\x46\0\0\0", "Bmp"},
      {std::string("\0\0\1\0\1\0\x10\x10", 8), "Ico"},
      {"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n", "Hdr"},
      {"\x76\x2f\x31\x01\x02\0\0\0", "OpenExr"},
      {"farbfeld\0\0\0\1\0\0\0\1", "Farbfeld"},
      {std::string("\0\0\0\x1c" "ftypavif\0\0\0\0", 16), "Avif"},
      {"qoif\0\0\0\1\0\0\0\1\3\0", "Qoi"},
      {std::string("\x0a\x05\x01\x08\0\0\0\0", 8), "Pcx"},
      {std::string(18, '\0') + std::string("\0\0\0\0\0\0\0\0TRUEVISION-XFILE.\0", 26), "Tga"},
  };
  for (const auto& [bytes, name] : refused) {
    // The name in the message is part of what callers see, so its spelling is compared exactly.
    const std::string message = "unsupported image format " + name;
    EXPECT_EQ(read_image_dimensions(bytes_of(bytes)).error(), message) << name;
    EXPECT_EQ(decode_image_bytes(bytes_of(bytes), kPageImageMaxPixels).error(), message) << name;
  }
  // Real files from ImageMagick are told the same way.
  const std::string page = encode_pgm(testing::white_page(8, 8, 100));
  for (const auto& [ext, name] : std::vector<std::pair<std::string, std::string>>{
           {"gif", "Gif"}, {"bmp", "Bmp"}, {"tif", "Tiff"}, {"pcx", "Pcx"}}) {
    const std::string file = magick(page, "page.pgm", "", "page." + ext);
    // The OCR entry point must give the same refusal, even with erasure off and no turn asked for.
    EXPECT_EQ(prepare_ocr_image(bytes_of(file), kPageImageMaxPixels, false, 0).error(),
              "unsupported image format " + name)
        << ext;
  }
  // Near misses: nothing at all, a lone P, a P number outside 1 to 7, and a PNG signature cut
  // after four of its eight bytes. They must get the unknown-format message, not a failed read of
  // some format.
  for (const std::string text : {"hello, this is text\n", "", "P", "P8 1 1 255 x", "\x89PNG"}) {
    EXPECT_EQ(decode_image_bytes(bytes_of(text), kPageImageMaxPixels).error(), kUnknownImageFormatMessage) << text;
    EXPECT_EQ(read_image_dimensions(bytes_of(text)).error(), kUnknownImageFormatMessage) << text;
  }
}

// The size comes from the header alone: files whose pixels are broken still
// give it, while decoding them fails.
TEST(PageImage, DimensionsReadNoPixels) {
  const std::string page = encode_pgm(testing::white_page(64, 48, 90));
  // Without compression the 3072 samples stay in the chunk at full length, so the overwrite below
  // lands inside the pixel data. A uniform page would otherwise shrink to far less.
  std::string png = magick(page, "page.pgm", "-define png:compression-level=0", "page.png");
  const std::size_t idat = png.find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  // The header chunk comes before IDAT and is untouched; only bytes 6 to 195 of the chunk's data
  // are spoilt.
  for (std::size_t k = idat + 10; k < idat + 200; ++k) png[k] = static_cast<char>(0xA5);
  std::string jpeg = magick(page, "page.pgm", "", "page.jpg");
  const std::size_t scan = jpeg.find("\xFF\xDA");
  ASSERT_NE(scan, std::string::npos);
  // FF DA starts the scan. For one gray component its header takes 10 bytes with the marker, so
  // four bytes of coded data remain and the frame size before it is whole.
  jpeg.resize(scan + 14);
  // The file is 13 header bytes and 3072 samples; its first 1542 bytes keep the full header but
  // only 1529 samples.
  const std::string pgm = page.substr(0, page.size() / 2);
  for (const std::string& file : {png, jpeg, pgm}) {
    EXPECT_EQ(read_image_dimensions(bytes_of(file)), (ImageSize{64, 48}));
    const auto decoded = decode_image_bytes(bytes_of(file), kPageImageMaxPixels);
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(decoded.error().starts_with("the image could not be read: ")) << decoded.error();
  }
}

TEST(PageImage, MalformedNetpbmHeaders) {
  // Each entry breaks a rule of its own, such as a sample above the maximum, a missing ENDHDR or
  // too few samples. A width of 99999999999 does not fit 32 bits and is a bad header, while
  // 4294967295 in the test above is a valid number that is merely too large. The depth 5 entry
  // carries all its 20 bytes, so the depth alone is at fault.
  const std::vector<std::string> cases = {
      "P5\n-3 2\n255\n",
      "P5\n3 2\n0\n\0\0\0\0\0\0",
      "P5\n3 2\n65536\n\0\0\0\0\0\0",
      "P5\n99999999999 2\n255\n",
      "P5\n0 2\n255\n",
      "P6\n2 2\n255\n\1\2\3",
      "P2\n2 2\n255\n1 2 3",
      "P2\n2 2\n9\n1 2 3 10",
      "P1\n3 1\n1 0 x",
      "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 0\nMAXVAL 255\nENDHDR\n\0\0\0\0",
      "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 1\nMAXVAL 0\nENDHDR\n\0\0\0\0",
      "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 5\nMAXVAL 255\nENDHDR\n" + std::string(20, '\0'),
      "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 1\nMAXVAL 255\n\0\0\0\0",
  };
  for (const std::string& c : cases) {
    const auto decoded = decode_image_bytes(bytes_of(c), kPageImageMaxPixels);
    ASSERT_FALSE(decoded) << c;
    // Only the prefix is fixed; the reason after it may vary from case to case.
    EXPECT_TRUE(decoded.error().starts_with("the image could not be read: ")) << c << " gave " << decoded.error();
  }
}

TEST(PageImage, NetpbmSamplesAreScaledToTheirMaximum) {
  // Samples are scaled to 255 and rounded to nearest: 2 of 4 is 127.5 and gives 128, where
  // truncation would give 127. The comment line inside the header has to be skipped.
  const auto plain = decode_image_bytes(bytes_of("P2\n# a comment\n3 1\n4\n0 2 4\n"), 100);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->pixels, (std::vector<std::uint8_t>{0, 128, 255}));
  // In bitmaps 1 is ink, so it becomes 0 and 0 becomes 255. Plain bitmap digits need no space
  // between them.
  const auto bits = decode_image_bytes(bytes_of("P1\n4 1\n0110"), 100);
  ASSERT_TRUE(bits) << bits.error();
  EXPECT_EQ(bits->pixels, (std::vector<std::uint8_t>{255, 0, 0, 255}));
  // Ten pixels take two bytes, highest bit first: 0x80 darkens pixel 0 and 0x40 pixel 9. The last
  // six bits are padding and must not become pixels.
  const auto raw_bits = decode_image_bytes(bytes_of(std::string("P4\n10 1\n\x80\x40", 10)), 100);
  ASSERT_TRUE(raw_bits) << raw_bits.error();
  EXPECT_EQ(raw_bits->pixels, (std::vector<std::uint8_t>{0, 255, 255, 255, 255, 255, 255, 255, 255, 0}));
}

// IHDR's colour type and bit depth, at bytes 25 and 24 of a PNG.
std::pair<int, int> png_layout(std::string_view png) {
  // The signature takes 8 bytes, the chunk's length and type 8 more, and width and height another
  // 8, which puts the depth at 24. The colour type comes first in the pair: 0 is gray, 2 RGB, 4
  // gray with alpha, 6 RGBA. The PNG must hold at least 26 bytes.
  return {static_cast<unsigned char>(png[25]), static_cast<unsigned char>(png[24])};
}

TEST(PageImage, LoadCheckedGivesGrayOrRgbPng) {
  const std::string gray = source_gray();
  const std::string pgm = "P5\n" + std::to_string(kW) + " " + std::to_string(kH) + "\n255\n" + gray;
  const auto from_pgm = load_image_checked(bytes_of(pgm), kPageImageMaxPixels);
  ASSERT_TRUE(from_pgm) << from_pgm.error();
  EXPECT_EQ(png_layout(*from_pgm), std::make_pair(0, 8));
  EXPECT_EQ(magick_samples(*from_pgm, "gray"), gray);

  const std::string rgb = source_rgb();
  const std::string rgba_png =
      magick_raw(rgb, kW, kH, true, "-alpha set -channel A -fx 0.25 +channel -define png:color-type=6", "rgba.png");
  // Checks the premise: had ImageMagick written no alpha channel, the drop to colour type 2 below
  // would prove nothing.
  ASSERT_EQ(png_layout(rgba_png), std::make_pair(6, 8));
  const auto from_rgba = load_image_checked(bytes_of(rgba_png), kPageImageMaxPixels);
  ASSERT_TRUE(from_rgba) << from_rgba.error();
  EXPECT_EQ(png_layout(*from_rgba), std::make_pair(2, 8));
  // Alpha is dropped, not blended: on white at 0.25 a sample of 100 would have become 216, but the
  // source samples must come back unchanged.
  EXPECT_EQ(magick_samples(*from_rgba, "rgb"), rgb);

  // Sixteen-bit gray with alpha comes back as 8-bit gray.
  const std::string wide = magick_raw(
      gray, kW, kH, false, "-alpha set -channel A -fx 0.5 +channel -depth 16 -define png:color-type=4 -define png:bit-depth=16", "wide.png");
  ASSERT_EQ(png_layout(wide), std::make_pair(4, 16));
  const auto from_wide = load_image_checked(bytes_of(wide), kPageImageMaxPixels);
  ASSERT_TRUE(from_wide) << from_wide.error();
  EXPECT_EQ(png_layout(*from_wide), std::make_pair(0, 8));
  // An 8-bit level v is v × 257 in sixteen bits, so the way back to 8 bits can be exact, and no
  // tolerance is given.
  EXPECT_EQ(magick_samples(*from_wide, "gray"), gray);
}

TEST(PageImage, QuarterTurnsMovePixelsClockwise) {
  // 4 × 2 with the values 0 to 7, row by row.
  const std::string pgm = std::string("P5\n4 2\n255\n") + std::string("\0\1\2\3\4\5\6\7", 8);
  // One clockwise turn makes the left column, read from the bottom up, the first row: 4, 0. Width
  // and height swap for odd turns. Turns count modulo 4, so 5 gives the same page as 1.
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {0, std::string("P5\n4 2\n255\n") + std::string("\0\1\2\3\4\5\6\7", 8)},
      {1, std::string("P5\n2 4\n255\n") + std::string("\4\0\5\1\6\2\7\3", 8)},
      {2, std::string("P5\n4 2\n255\n") + std::string("\7\6\5\4\3\2\1\0", 8)},
      {3, std::string("P5\n2 4\n255\n") + std::string("\3\7\2\6\1\5\0\4", 8)},
      {5, std::string("P5\n2 4\n255\n") + std::string("\4\0\5\1\6\2\7\3", 8)},
  };
  for (const auto& [turns, expected] : cases) {
    const auto page = prepare_ocr_image(bytes_of(pgm), kPageImageMaxPixels, false, turns);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(*page, expected) << turns << " turns";
  }
}

TEST(PageImage, PgmHeaderAndSizeAreExact) {
  const GrayImage image{3, 2, {10, 20, 30, 40, 50, 60}};
  EXPECT_EQ(encode_pgm(image), std::string("P5\n3 2\n255\n") + std::string("\x0a\x14\x1e\x28\x32\x3c", 6));
  // 3 + 4 + 4 header bytes and 6 pixels.
  EXPECT_EQ(encode_pgm(image).size(), 17u);
  const GrayImage wide = testing::white_page(1000, 20);
  EXPECT_EQ(encode_pgm(wide).size(), std::string("P5\n1000 20\n255\n").size() + 20'000);
}

TEST(PageImage, UniformPageHasNoDarkPixel) {
  for (const std::uint8_t value : {0, 128, 255}) {
    const GrayImage page = testing::white_page(300, 200, value);
    // Dark means below the threshold, so 0 leaves nothing dark, not even on the all-black page.
    // That page would otherwise be one mass of long runs, and erasure would turn it white.
    EXPECT_EQ(otsu_threshold(page.pixels), 0);
    const auto prepared = prepare_ocr_image(testing::pgm_bytes(page), kPageImageMaxPixels, true, 0);
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(*prepared, encode_pgm(page));
  }
}

TEST(PageImage, OtsuSplitsTwoLevels) {
  // Seventy pixels stay at 200 and thirty become 40. The result is one above the winning cut, 40 +
  // 1, so that the darker group lies below it.
  std::vector<std::uint8_t> pixels(100, 200);
  std::fill(pixels.begin(), pixels.begin() + 30, 40);
  // Every cut from 40 to 199 separates the two groups equally well; the first wins.
  EXPECT_EQ(otsu_threshold(pixels), 41);
}

// A run of the given length drawn on a blank page of the given size, and whether erasure must take
// it. The limit depends on the side along the run: 66 for a side of 1000, but 60 for 600 and 300,
// where a floor holds it up.
struct RunCase {
  const char* name;
  std::uint32_t width, height;
  bool horizontal;
  std::uint32_t length;
  bool erased;
};

class LineErasure : public ::testing::TestWithParam<RunCase> {};

TEST_P(LineErasure, RunsAtTheLengthGoWithTheirMargin) {
  const RunCase& c = GetParam();
  GrayImage page = testing::white_page(c.width, c.height);
  // The row or column of the run, and where it starts. Even the longest run ends at 95, inside the
  // smallest side of 300.
  const std::uint32_t at = 100, from = 30;
  // The run, one dark dot in the margin beside it, and one dot just beyond.
  if (c.horizontal) {
    testing::fill_rect(page, from, at, c.length, 1);
    testing::fill_rect(page, from + 5, at - 1, 1, 1);
    testing::fill_rect(page, from + 5, at + 2, 1, 1);
  } else {
    testing::fill_rect(page, at, from, 1, c.length);
    // The dots sit on opposite sides in the two directions: the horizontal case tests the margin
    // above the run, the vertical one the margin to its right.
    testing::fill_rect(page, at + 1, from + 5, 1, 1);
    testing::fill_rect(page, at - 2, from + 5, 1, 1);
  }
  const GrayImage before = page;
  erase_ruling_lines(page);
  // Lets one set of checks serve both directions: along counts in the run's direction, across at
  // right angles to it.
  const auto pixel = [&](const GrayImage& p, std::uint32_t along, std::uint32_t across) {
    return c.horizontal ? p.pixels[std::size_t{across} * p.width + along] : p.pixels[std::size_t{along} * p.width + across];
  };
  for (std::uint32_t k = from; k < from + c.length; ++k) EXPECT_EQ(pixel(page, k, at), c.erased ? 255 : 0) << k;
  // Row 99 for a horizontal run, column 101 for a vertical one. The margin shares the run's fate.
  EXPECT_EQ(pixel(page, from + 5, at - 1 + (c.horizontal ? 0 : 2)), c.erased ? 255 : 0);
  // The dot two across from the run is no margin.
  EXPECT_EQ(pixel(page, from + 5, c.horizontal ? at + 2 : at - 2), 0);
  if (!c.erased) {
    // A run one pixel short of the limit leaves the whole page untouched, dots included.
    EXPECT_EQ(page, before);
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, LineErasure,
                         ::testing::Values(RunCase{"width_1000_run_66", 1000, 300, true, 66, true},
                                           RunCase{"width_1000_run_65", 1000, 300, true, 65, false},
                                           RunCase{"width_600_run_60", 600, 300, true, 60, true},
                                           RunCase{"width_600_run_59", 600, 300, true, 59, false},
                                           RunCase{"width_300_floor_60", 300, 300, true, 59, false},
                                           RunCase{"height_1000_run_66", 300, 1000, false, 66, true},
                                           RunCase{"height_1000_run_65", 300, 1000, false, 65, false},
                                           RunCase{"height_600_run_60", 300, 600, false, 60, true},
                                           RunCase{"height_600_run_59", 300, 600, false, 59, false}),
                         testing::CaseName{});

TEST(PageImage, ErasureKeepsTextAndTakesTheTable) {
  GrayImage page = testing::white_page(900, 700);
  // The table fills columns 50 to 849 and rows 50 to 349, and the text starts lower down, at row
  // 420, so the two areas can be checked apart.
  testing::draw_grid(page, 50, 50, 800, 300, 4, 4, 2);
  testing::draw_text_lines(page, 60, 420, 700, 5, 40);
  const GrayImage before = page;
  const auto prepared = prepare_ocr_image(testing::pgm_bytes(page), kPageImageMaxPixels, true, 0);
  ASSERT_TRUE(prepared) << prepared.error();
  const std::string header = "P5\n900 700\n255\n";
  // Must hold before the lookups below, which index straight into the string behind the header.
  ASSERT_EQ(prepared->size(), header.size() + 900 * 700);
  const auto at = [&](std::uint32_t x, std::uint32_t y) {
    return static_cast<unsigned char>((*prepared)[header.size() + std::size_t{y} * 900 + x]);
  };
  for (std::uint32_t y = 50; y < 350; ++y) {
    // ASSERT stops at the first wrong pixel; EXPECT could report up to 240,000 of them.
    for (std::uint32_t x = 50; x < 850; ++x) ASSERT_EQ(at(x, y), 255) << x << "," << y;
  }
  for (std::uint32_t y = 400; y < 700; ++y) {
    // Compared with the page as drawn, not just for dark pixels, so text that was thinned or
    // shifted would fail as well.
    for (std::uint32_t x = 0; x < 900; ++x) ASSERT_EQ(at(x, y), before.pixels[std::size_t{y} * 900 + x]) << x << "," << y;
  }
}

// Through the worker, each job gives what the function gives in this process.
TEST(PageImageJobs, MatchTheFunctions) {
  GrayImage page = testing::white_page(700, 500);
  testing::draw_grid(page, 40, 40, 600, 400, 4, 4, 2);
  const std::vector<std::uint8_t> bytes = testing::pgm_bytes(page);
  // A byte limit for the input and a time limit for the job, both separate from the pixel limit
  // passed beside them.
  const ExtractLimits limits{kIndexMaxBytes, std::chrono::seconds(20)};
  // Erasure and three turns are both asked for, so a job that lost either setting on the way to
  // the worker would not match.
  const auto prepared = prepare_ocr_image_with_limits(bytes, limits, kPageImageMaxPixels, true, 3);
  ASSERT_TRUE(prepared) << prepared.error().display();
  EXPECT_EQ(*prepared, *prepare_ocr_image(bytes, kPageImageMaxPixels, true, 3));
  const auto png = load_image_checked_with_limits(bytes, limits, kPageImageMaxPixels);
  ASSERT_TRUE(png) << png.error().display();
  EXPECT_EQ(*png, *load_image_checked(bytes, kPageImageMaxPixels));
  const auto table = analyse_page_layout_with_limits(bytes, limits, kPageImageMaxPixels);
  ASSERT_TRUE(table) << table.error().display();
  // The drawn grid has to be found; a job that merely succeeded with no table would not do.
  EXPECT_TRUE(*table);

  const std::vector<std::uint8_t> big = testing::pgm_bytes(testing::white_page(100, 51));
  // The worker's failure arrives as a parse error with the text that the direct call gives.
  EXPECT_EQ(prepare_ocr_image_with_limits(big, limits, 5000, false, 0).error(),
            ExtractError::parse("the image is too large (100 × 51)"));
  EXPECT_EQ(analyse_page_layout_with_limits(bytes_of("text"), limits, 5000).error(),
            ExtractError::parse(std::string(kUnknownImageFormatMessage)));
  // The byte limit is one below the file's size. The page's 350,000 pixels are over the pixel
  // limit of 5000 too, so TooLarge shows that the byte limit is applied first.
  EXPECT_EQ(load_image_checked_with_limits(bytes, ExtractLimits{bytes.size() - 1, limits.timeout}, 5000).error().kind,
            ExtractError::Kind::TooLarge);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::doc_extract

// Image XObjects decoded into JPEG data or netpbm images, and the figures of a document.
#include <gtest/gtest.h>

#include "doc-extract/pdf_images.hpp"
#include "support/pdf_fixtures.hpp"

namespace bv::doc_extract {
namespace {
namespace BV_UNITY_ID {

using testing::pdf_fixture;
using testing::zlib_of;

class PdfImageDecode : public ::testing::Test {
 protected:
  PdfImageDecode() {
    qpdf_->emptyPDF();
    doc_.qpdf = qpdf_;
  }

  // An image stream with the given dictionary entries and data.
  ImageXObject image(const std::string& dict, const std::string& data) {
    QPDFObjectHandle stream = QPDFObjectHandle::newStream(qpdf_.get(), data);
    QPDFObjectHandle entries = QPDFObjectHandle::parse(qpdf_.get(), "<< /Type /XObject /Subtype /Image " + dict + " >>");
    for (const std::string& key : entries.getKeys()) stream.getDict().replaceKey(key, entries.getKey(key));
    const std::optional<ImageXObject> out = image_xobject(qpdf_->makeIndirectObject(stream));
    EXPECT_TRUE(out) << dict;
    return *out;
  }

  std::expected<ScanImage, std::string> decode(const std::string& dict, const std::string& data,
                                               ScanOptions options = {}) {
    return decode_pdf_image(doc_, 7, image(dict, data), options);
  }

  // A reference to an ICC profile stream with the given dictionary.
  std::string profile(const std::string& dict) {
    QPDFObjectHandle stream = QPDFObjectHandle::newStream(qpdf_.get(), "profile");
    QPDFObjectHandle entries = QPDFObjectHandle::parse(qpdf_.get(), dict);
    for (const std::string& key : entries.getKeys()) stream.getDict().replaceKey(key, entries.getKey(key));
    return qpdf_->makeIndirectObject(stream).unparse();
  }

  std::shared_ptr<QPDF> qpdf_ = std::make_shared<QPDF>();
  PdfDocument doc_;
};

TEST_F(PdfImageDecode, ExactNetpbmBytes) {
  const auto gray = decode("/Width 3 /Height 2 /ColorSpace /DeviceGray /BitsPerComponent 8", "abcdef");
  ASSERT_TRUE(gray) << gray.error();
  EXPECT_EQ(gray->bytes, "P5\n3 2\n255\nabcdef");
  EXPECT_EQ(gray->format, ScanImageFormat::Pgm);
  EXPECT_EQ(gray->page, 7u);
  EXPECT_EQ(gray->width, 3u);
  EXPECT_EQ(gray->height, 2u);

  const auto rgb = decode("/Width 2 /Height 1 /ColorSpace /DeviceRGB /Filter /FlateDecode", zlib_of("\x01\x02\x03xyz"));
  ASSERT_TRUE(rgb) << rgb.error();
  EXPECT_EQ(rgb->bytes, "P6\n2 1\n255\n\x01\x02\x03xyz");
  EXPECT_EQ(rgb->format, ScanImageFormat::Ppm);

  // One bit per pixel, each row starting at a byte boundary.
  const auto bits = decode("/Width 3 /Height 2 /ColorSpace /CalGray /BitsPerComponent 1", "\xA0\x40");
  ASSERT_TRUE(bits) << bits.error();
  EXPECT_EQ(bits->bytes, std::string("P5\n3 2\n255\n\xFF\x00\xFF\x00\xFF\x00", 17));

  const auto icc = decode("/Width 1 /Height 1 /ColorSpace [/ICCBased " + profile("<< /N 3 >>") + "]", "abc");
  EXPECT_TRUE(icc) << icc.error();
}

TEST_F(PdfImageDecode, IndexedWithShortPaletteGivesBlack) {
  // Two-bit samples 0, 1, 2, 3; the palette holds two RGB entries.
  const auto r = decode("/Width 4 /Height 1 /BitsPerComponent 2 /ColorSpace [/Indexed /DeviceRGB 3 (ABCDEF)]",
                        "\x1B");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->bytes, std::string("P6\n4 1\n255\nABCDEF\0\0\0\0\0\0", 23));
  const auto g = decode("/Width 2 /Height 1 /ColorSpace [/Indexed /DeviceGray 1 <10>]", std::string("\x00\x05", 2));
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(g->bytes, std::string("P5\n2 1\n255\n\x10\x00", 13));
}

TEST_F(PdfImageDecode, JpegReturnedByteForByte) {
  const std::string jpeg = "\xFF\xD8\xFF\xE0 not really a jpeg \xFF\xD9";
  const auto r = decode("/Width 640 /Height 480 /ColorSpace /DeviceCMYK /Filter /DCTDecode", jpeg);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->bytes, jpeg);
  EXPECT_EQ(r->format, ScanImageFormat::Jpeg);
}

TEST_F(PdfImageDecode, Failures) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"/Width 0 /Height 5 /ColorSpace /DeviceGray", "", "the image has an invalid size"},
      {"/Width 4294967296 /Height 1 /ColorSpace /DeviceGray", "", "the image has an invalid size"},
      {"/Width 9223372036854775807 /Height 9223372036854775807 /ColorSpace /DeviceGray", "",
       "the image has an invalid size"},
      {"/Width 8000 /Height 5001 /ColorSpace /DeviceGray", "", "the image is too large (8000 × 5001)"},
      {"/Width 2 /Height 2 /ColorSpace /DeviceGray /Filter [/DCTDecode /FlateDecode]", "",
       "unsupported image encoding DCTDecode, FlateDecode"},
      {"/Width 2 /Height 2 /ColorSpace /DeviceGray /Filter /LZWDecode", "", "unsupported image encoding LZWDecode"},
      {"/Width 2 /Height 2 /ColorSpace /DeviceCMYK", "", "unsupported colour space DeviceCMYK"},
      {"/Width 2 /Height 2", "", "unsupported colour space (none)"},
      {"/Width 2 /Height 2 /ColorSpace 5", "", "unsupported colour space (none)"},
      {"/Width 2 /Height 2 /ColorSpace [/ICCBased]", "", "an ICCBased colour space without its profile"},
      {"/Width 2 /Height 2 /ColorSpace [/ICCBased << /N 3 >> ]", "", "an ICCBased colour space without its profile"},
      {"/Width 2 /Height 2 /ColorSpace [/ICCBased " + profile("<< /N 3 >>") + "]", "",
       "the image data is shorter than its size says"},
      {"/Width 2 /Height 2 /ColorSpace [/ICCBased " + profile("<< /Alternate /DeviceRGB >>") + "]", "",
       "an ICCBased colour space without its component count"},
      {"/Width 2 /Height 2 /ColorSpace [/ICCBased " + profile("<< /N 4 >>") + "]", "",
       "unsupported colour space ICCBased with 4 components"},
      {"/Width 2 /Height 2 /ColorSpace [/Indexed /DeviceRGB 1]", "", "an Indexed colour space without its palette"},
      {"/Width 2 /Height 2 /ColorSpace [/Indexed /DeviceRGB 1 7]", "", "an Indexed colour space without its palette"},
      {"/Width 2 /Height 2 /ColorSpace [/Indexed /DeviceCMYK 1 (abcd)]", "", "unsupported colour space DeviceCMYK"},
      {"/Width 2 /Height 2 /ColorSpace /DeviceRGB /BitsPerComponent 1", "", "unsupported 1-bit image"},
      {"/Width 2 /Height 2 /ColorSpace /DeviceGray /BitsPerComponent 4", "", "unsupported 4-bit image"},
      {"/Width 2 /Height 2 /ColorSpace [/Indexed /DeviceGray 1 <00>] /BitsPerComponent 16", "",
       "unsupported 16-bit image"},
      {"/Width 2 /Height 2 /ColorSpace /DeviceGray /Filter /FlateDecode /DecodeParms << /Predictor 2 >>",
       zlib_of("abcd"), "unsupported predictor 2"},
      {"/Width 2 /Height 1 /ColorSpace /DeviceGray /Filter /FlateDecode /DecodeParms << /Predictor 12 >>",
       zlib_of("\x05xy"), "unsupported PNG row filter 5"},
      {"/Width 2 /Height 2 /ColorSpace /DeviceGray /Filter /FlateDecode /DecodeParms << /Predictor 12 >>",
       zlib_of("\x00xy"), "the image data is shorter than its size says"},
      {"/Width 2 /Height 2 /ColorSpace /DeviceGray /Filter /FlateDecode", "not zlib",
       "the image data could not be decompressed: incorrect header check"},
      {"/Width 2 /Height 2 /ColorSpace /DeviceGray", "abc", "the image data is shorter than its size says"},
  };
  for (const auto& [dict, data, message] : cases) {
    const auto r = decode(dict, data);
    ASSERT_FALSE(r) << dict;
    EXPECT_EQ(r.error(), message) << dict;
  }
}

TEST_F(PdfImageDecode, PixelLimitIsInclusive) {
  const ScanOptions options;
  // Refused before any data is read, so the data may be missing.
  EXPECT_EQ(decode("/Width 8000 /Height 5000 /ColorSpace /DeviceGray", "", options).error(),
            "the image data is shorter than its size says");
  EXPECT_EQ(decode("/Width 8000 /Height 5001 /ColorSpace /DeviceGray", "", options).error(),
            "the image is too large (8000 × 5001)");
}

// img2pdf stores PNG rows as they are, with their filter bytes: each of the
// five filters, in gray, RGB, one bit and a palette, gives the source pixels.
TEST(PdfImagePredictors, Img2pdfImagesGiveTheirSourcePixels) {
  for (const char* name : {"gray8", "rgb8", "gray1", "palette4"}) {
    const std::vector<std::uint8_t> bytes = pdf_fixture(std::string("img2pdf_") + name + ".pdf");
    auto doc = load_guarded_pdf(bytes);
    ASSERT_TRUE(doc) << name;
    const std::vector<QPDFObjectHandle> pages = pdf_detail::document_pages(*doc->qpdf);
    ASSERT_EQ(pages.size(), 1u);
    const auto images = pdf_detail::resource_images(pdf_detail::page_resources(pages[0]));
    ASSERT_EQ(images.size(), 1u) << name;
    const std::optional<ImageXObject> image = image_xobject(images[0].second);
    ASSERT_TRUE(image);
    const auto decoded = decode_pdf_image(*doc, 1, *image, ScanOptions{});
    ASSERT_TRUE(decoded) << name << ": " << decoded.error();
    EXPECT_EQ(decoded->bytes, testing::pdf_fixture_text(std::string("img2pdf_") + name + ".expected")) << name;
  }
}

std::vector<std::string> texts(std::initializer_list<const char*> pages) { return {pages.begin(), pages.end()}; }

std::vector<ScanEntry> figures(const char* file, const std::vector<std::string>& page_texts, ScanOptions options,
                               ScanMode mode = ScanMode::list()) {
  static std::map<std::string, std::vector<std::uint8_t>> held;
  std::vector<std::uint8_t>& bytes = held[file];
  if (bytes.empty()) bytes = pdf_fixture(file);
  auto doc = load_guarded_pdf(bytes);
  EXPECT_TRUE(doc) << file;
  return pdf_page_figures(*doc, page_texts, options, mode);
}

ScanEntry to_read(std::uint32_t page) { return {ScanEntry::Kind::ToRead, {}, page, {}}; }

TEST(PdfFigures, SizeAreaRepeatAndTextRules) {
  // Page 1 qualifies the photo (half the page) and the 900 × 900 picture
  // drawn through a form matrix; page 2 the new 640 × 480 picture; the
  // picture first drawn on page 3 (no text) never does.
  const auto list = figures("figures.pdf", texts({"text", "text", "", "text"}), ScanOptions{});
  EXPECT_EQ(list, (std::vector<ScanEntry>{to_read(1), to_read(1), to_read(2)}));

  // Decoding the second entry picks the picture drawn through the form.
  const auto read = figures("figures.pdf", texts({"text", "text", "", "text"}), ScanOptions{}, ScanMode::read(1));
  ASSERT_EQ(read.size(), 3u);
  ASSERT_EQ(read[1].kind, ScanEntry::Kind::Decoded) << read[1].reason;
  EXPECT_EQ(read[1].image.width, 900u);
  EXPECT_EQ(read[1].image.bytes.back(), 80);
  EXPECT_EQ(read[0].kind, ScanEntry::Kind::ToRead);

  // Without page texts no page has text, and nothing is a figure.
  EXPECT_TRUE(figures("figures.pdf", {}, ScanOptions{}).empty());
  // A blank first page hides every picture its resources name, also the
  // one first drawn on page 2.
  EXPECT_TRUE(figures("figures.pdf", texts({" \n", "text", "", "text"}), ScanOptions{}).empty());
}

TEST(PdfFigures, FormsToTheFourthLevel) {
  const auto list = figures("nested_forms.pdf", texts({"text", "text"}), ScanOptions{});
  EXPECT_EQ(list, (std::vector<ScanEntry>{to_read(1)}));
}

TEST(PdfFigures, FigureLimitSkips) {
  const auto list = figures("many_figures.pdf", texts({"text"}), ScanOptions{});
  ASSERT_EQ(list.size(), 52u);
  EXPECT_EQ(list[49], to_read(1));
  const ScanEntry skipped{ScanEntry::Kind::Skipped, "over the 50-figure limit for reading figures", 1, {}};
  EXPECT_EQ(list[50], skipped);
  EXPECT_EQ(list[51], skipped);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::doc_extract

#pragma once
// The pictures text recognition reads out of a PDF: image XObjects decoded
// into the stored JPEG data or an uncompressed netpbm image, and the figures
// of a document (large pictures drawn on pages that have a text layer).
#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "doc-extract/pdf_guard.hpp"

namespace bv::doc_extract {

// Every caller passes 50 pages, 50 figures and 40,000,000 pixels.
struct ScanOptions {
  std::uint64_t max_pages = 50;
  std::uint64_t max_figures = 50;
  std::uint64_t max_pixels = 40'000'000;
};

// List decodes nothing; ReadOne decodes only the entry at `index` of the list being built.
struct ScanMode {
  bool read_one = false;
  std::uint64_t index = 0;
  static ScanMode list() { return {}; }
  static ScanMode read(std::uint64_t index) { return {true, index}; }
};

// What decoding one image needs; the raw bytes are read from `stream` when decoded.
struct ImageXObject {
  QPDFObjGen id;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::vector<std::string> filters;  // without the leading "/"
  std::optional<std::int64_t> bits_per_component;
  QPDFObjectHandle stream;
};

// Room a decoded picture's buffer keeps after its bytes, so that the helper
// can put its entry's fields in front of them without another copy.
inline constexpr std::size_t kScanEntryRoom = 2048;

enum class ScanImageFormat : std::uint8_t { Jpeg = 0, Pgm = 1, Ppm = 2 };

struct ScanImage {
  std::string bytes;
  std::uint32_t page = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ScanImageFormat format = ScanImageFormat::Pgm;
  bool operator==(const ScanImage&) const = default;
};

struct ScanEntry {
  enum class Kind : std::uint8_t { ToRead, Skipped, Decoded };
  Kind kind = Kind::ToRead;
  std::string reason;  // Skipped
  std::uint32_t page = 0;
  ScanImage image;  // Decoded
  bool operator==(const ScanEntry&) const = default;
};

// The image XObject behind a stream: Width and Height must be direct
// integers of a stream whose Subtype is a name.
std::optional<ImageXObject> image_xobject(QPDFObjectHandle object);

// The JPEG data as stored, or a PGM/PPM image; a failure is the reason shown to the user.
std::expected<ScanImage, std::string> decode_pdf_image(const PdfDocument& doc, std::uint32_t page,
                                                       const ImageXObject& image, const ScanOptions& options);

// The figures of the whole document, each listed once, on the first page
// with text where it qualifies. Never fails.
std::vector<ScanEntry> pdf_page_figures(const PdfDocument& doc, std::span<const std::string> page_texts,
                                        const ScanOptions& options, ScanMode mode);

// The helpers the scanned-page walk shares with the figure search.
namespace pdf_detail {
// The page's resources: its own, else the first found up its page tree.
QPDFObjectHandle page_resources(QPDFObjectHandle page);
// The image XObjects named in a resources dictionary, in dictionary order.
std::vector<std::pair<QPDFObjGen, QPDFObjectHandle>> resource_images(QPDFObjectHandle resources);
// The pages of the document; none when the page tree cannot be read.
std::vector<QPDFObjectHandle> document_pages(QPDF& qpdf);
// The entry of a picture that was read: Decoded, or Skipped with the reason.
ScanEntry read_entry(std::expected<ScanImage, std::string> decoded, std::uint32_t page);
}  // namespace pdf_detail

}  // namespace bv::doc_extract

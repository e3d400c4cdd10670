#pragma once
// What the folder walk and the document extraction hand to record
// preparation: why a file was left out of a walk, and the images of a PDF.
// Kept small: the walk and the extraction own the full forms of these.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bv::local_retrieval {

struct SkipReason {
  enum class Kind : std::uint8_t { TooLarge, Other };
  Kind kind = Kind::Other;
  std::uint64_t size_bytes = 0;  // for TooLarge
  std::string text;              // display text of the other kinds
  // "too large to extract (N MB)" with N = size / 1048576 rounded down.
  std::string fmt() const;
};

// One image of a PDF: a whole scanned page (figure clear) or a figure inside
// a text page (figure set).
struct PageImageEntry {
  std::optional<std::string> skip_reason;
  std::uint64_t index = 0;
  std::uint32_t page = 0;
  bool figure = false;
};

struct ImageRef {
  bool figure = false;
  std::uint64_t index = 0;
  bool operator==(const ImageRef&) const = default;
};

struct PageFigure {
  std::optional<ImageRef> image;
  std::optional<std::string> skipped_reason;
  bool operator==(const PageFigure&) const = default;
};

// One page of a scanned document's reading plan.
struct OcrPageItem {
  enum class Kind : std::uint8_t { Text, Image, Skip };
  Kind kind = Kind::Text;
  std::uint32_t page = 0;
  std::string text;                  // Text
  std::vector<PageFigure> figures;   // Text
  ImageRef image;                    // Image
  std::string reason;                // Skip
  bool operator==(const OcrPageItem&) const = default;
};

// Page n's item: its whole-page image (read or skipped), else its text with
// its figures, else nothing.
std::optional<OcrPageItem> ocr_page_item(const std::vector<PageImageEntry>& entries,
                                         const std::vector<std::string>& page_texts, std::uint32_t page);

}  // namespace bv::local_retrieval

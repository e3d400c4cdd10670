#include "doc-extract/extract.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "doc-extract/csv.hpp"
#include "doc-extract/docx.hpp"
#include "doc-extract/html.hpp"
#include "doc-extract/pdf_guard.hpp"
#include "doc-extract/pptx.hpp"
#include "doc-extract/rtf.hpp"
#include "doc-extract/text.hpp"
#include "doc-extract/xlsx.hpp"
#include "saturating.hpp"

namespace bv::doc_extract {

namespace {

struct DispatchEntry {
  std::string_view extension;
  Extractor extractor;
};

constexpr std::array<DispatchEntry, 8> kDispatch = {{
    {"pdf", &pdf_extract_text},
    {"csv", &extract_csv},
    {"htm", &html_to_text},
    {"html", &html_to_text},
    {"rtf", &extract_rtf},
    {"docx", &extract_docx},
    {"pptx", &extract_pptx},
    {"xlsx", &extract_xlsx},
}};

constexpr std::array<std::string_view, 3> kImageExtensions = {"png", "jpg", "jpeg"};

// The integer part and the fraction without trailing zeros: 1.5, 10, 1.000000001.
std::string decimal(std::uint64_t whole, std::uint64_t frac, int frac_digits) {
  std::string out = std::to_string(whole);
  if (frac == 0) return out;
  std::string digits = std::to_string(frac);
  digits.insert(
      0, static_cast<std::size_t>(frac_digits) - std::min(digits.size(), static_cast<std::size_t>(frac_digits)), '0');
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return out + "." + digits;
}

// "page " and an unsigned 32-bit number (an optional "+", then digits only).
bool is_page_label(std::string_view label) {
  if (label.substr(0, 5) != "page ") return false;
  std::string_view digits = label.substr(5);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return false;
  std::uint64_t v = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(ch - '0');
    if (v > 0xFFFFFFFFULL) return false;
  }
  return true;
}

}  // namespace

ExtractError ExtractError::too_large(std::uint64_t bytes, std::uint64_t limit) {
  ExtractError e;
  e.kind = Kind::TooLarge;
  e.bytes = bytes;
  e.limit = limit;
  return e;
}
ExtractError ExtractError::timed_out(std::chrono::nanoseconds limit) {
  ExtractError e;
  e.kind = Kind::Timeout;
  e.timeout = limit;
  return e;
}
ExtractError ExtractError::no_text_layer() {
  ExtractError e;
  e.kind = Kind::NoTextLayer;
  return e;
}
ExtractError ExtractError::encrypted() {
  ExtractError e;
  e.kind = Kind::Encrypted;
  return e;
}
ExtractError ExtractError::parse(std::string message) {
  ExtractError e;
  e.kind = Kind::Parse;
  e.message = std::move(message);
  return e;
}
ExtractError ExtractError::unsupported(std::string extension) {
  ExtractError e;
  e.kind = Kind::Unsupported;
  e.message = std::move(extension);
  return e;
}

ExtractError ExtractError::memory_limit() {
  ExtractError e;
  e.kind = Kind::MemoryLimit;
  return e;
}

ExtractBounds extract_bounds(std::uint64_t input_bytes, std::string_view extension) {
  ExtractBounds b;
  // A shared string or a repeated header may give far more text than the
  // file's size: the cap alone bounds it.
  b.text = kExtractedTextMaxBytes;
  b.marks = std::max<std::uint64_t>(4096, input_bytes / 8);
  // A page mark is a page; a sheet's rows are marks, and a workbook's rows
  // compress to a few bytes each.
  if (extension == "csv" || extension == "xlsx") b.text_bytes_per_mark = 5;
  const std::uint64_t most_marks = marks_allowed(b, b.text);
  // The text and the mark count, each mark's offset and label length, and
  // the labels: no more than the text with a frame a mark.
  const std::uint64_t labels = saturating_sum(b.text, saturating_product(kLabelFrameBytes, most_marks));
  b.reply = saturating_sum(saturating_sum(16 + b.text, saturating_product(16, most_marks)), labels);
  return b;
}

std::uint64_t label_allowance(std::uint64_t labelled_bytes) {
  return std::min(kMaxLabelBytes, saturating_sum(labelled_bytes, kLabelFrameBytes));
}

std::string mark_label(std::string_view head, std::string_view name, std::string_view tail, std::uint64_t allowance) {
  const std::uint64_t frame = head.size() + tail.size();
  std::string label(head);
  if (frame > allowance) {
    label += tail;
    label.resize(utf8_prefix(label, allowance).size());
    return label;
  }
  label += utf8_prefix(name, allowance - frame);
  label += tail;
  return label;
}

void fit_labels(ExtractedText& extracted) {
  const std::uint64_t size = extracted.text.size();
  for (std::size_t k = 0; k < extracted.marks.size(); ++k) {
    SectionMark& m = extracted.marks[k];
    const std::uint64_t from = std::min(m.offset, size);
    const std::uint64_t to = k + 1 < extracted.marks.size() ? std::min(extracted.marks[k + 1].offset, size) : size;
    const std::uint64_t allowance = label_allowance(to > from ? to - from : 0);
    if (m.label.size() > allowance) m.label = mark_label("", m.label, "", allowance);
  }
}

std::uint64_t marks_allowed(const ExtractBounds& bounds, std::uint64_t text_bytes) {
  if (bounds.text_bytes_per_mark == 0) return bounds.marks;
  return std::max(bounds.marks, text_bytes / bounds.text_bytes_per_mark);
}

std::string ExtractError::display() const {
  switch (kind) {
    case Kind::TooLarge:
      return std::to_string(bytes) + " bytes is over the " + std::to_string(limit) + " byte limit";
    case Kind::Timeout:
      return "extraction did not finish within " + compact_duration(timeout);
    case Kind::NoTextLayer:
      return "no text layer found (scanned or image-only)";
    case Kind::Encrypted:
      return "the file is password-protected";
    case Kind::Parse:
      return "the file could not be parsed: " + message;
    case Kind::Unsupported:
      return "unsupported file type: " + message;
    case Kind::MemoryLimit:
      return "the file is too large to read safely";
  }
  return "the file could not be parsed: " + message;
}

std::string compact_duration(std::chrono::nanoseconds d) {
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(0, d.count()));
  const std::uint64_t secs = ns / 1'000'000'000, sub = ns % 1'000'000'000;
  if (secs > 0) return decimal(secs, sub, 9) + "s";
  if (sub >= 1'000'000) return decimal(sub / 1'000'000, sub % 1'000'000, 6) + "ms";
  if (sub >= 1'000) return decimal(sub / 1'000, sub % 1'000, 3) + "µs";
  return std::to_string(sub) + "ns";
}

bool is_extractable_extension(std::string_view extension) {
  return !extension.empty() && extractor_for(ascii_lower(extension)) != nullptr;
}

bool is_image_extension(std::string_view extension) {
  const std::string lower = ascii_lower(extension);
  return std::find(kImageExtensions.begin(), kImageExtensions.end(), lower) != kImageExtensions.end();
}

Extractor extractor_for(std::string_view lower_extension) {
  for (const DispatchEntry& e : kDispatch) {
    if (e.extension == lower_extension) return e.extractor;
  }
  return nullptr;
}

ExtractResult extract_in_process(std::span<const std::uint8_t> bytes, std::string_view extension) {
  const std::string lower = ascii_lower(extension);
  const Extractor extractor = lower.empty() ? nullptr : extractor_for(lower);
  if (extractor == nullptr) return std::unexpected(ExtractError::unsupported(lower));
  return extractor(bytes);
}

std::vector<std::string_view> pages_from_breaks(const ExtractedText& extracted) {
  const std::string_view text = extracted.text;
  std::vector<std::uint64_t> offsets;
  for (const SectionMark& m : extracted.marks) {
    if (is_page_label(m.label)) offsets.push_back(m.offset);
  }
  const std::vector<std::string_view> whole{text};
  if (offsets.empty() || !std::is_sorted(offsets.begin(), offsets.end())) return whole;
  for (std::size_t k = 1; k < offsets.size(); ++k) {
    if (offsets[k] > text.size() || !is_char_boundary(text, offsets[k])) return whole;
  }
  std::vector<std::string_view> pages;
  pages.reserve(offsets.size());
  for (std::size_t k = 0; k < offsets.size(); ++k) {
    const std::size_t start = k == 0 ? 0 : offsets[k];
    const std::size_t end = k + 1 < offsets.size() ? offsets[k + 1] : text.size();
    pages.push_back(text.substr(start, end - start));
  }
  return pages;
}

}  // namespace bv::doc_extract

// Scanned pages, the scan plan and the picture behind one of its entries,
// and the worker jobs that run them.
#include "doc-extract/pdf_scan.hpp"

#include <fmt/format.h>

#include "doc-extract/text.hpp"
#include "pdf_jobs.hpp"
#include "wire.hpp"

namespace bv::doc_extract {

namespace {

std::int64_t saturating_product(std::int64_t a, std::int64_t b) {
  std::int64_t p = 0;
  if (!__builtin_mul_overflow(a, b, &p)) return p;
  return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
}

// The image as the reader describes it; a size that is not a direct integer
// reads as 0, which decoding refuses.
ImageXObject describe_image(QPDFObjGen id, QPDFObjectHandle obj) {
  if (std::optional<ImageXObject> image = image_xobject(obj)) return *image;
  ImageXObject image;
  image.id = id;
  image.stream = obj;
  return image;
}

// The document, refused when encrypted: no password is tried for pictures.
std::expected<PdfDocument, ExtractError> load_unencrypted(std::span<const std::uint8_t> bytes) {
  auto doc = load_guarded_pdf(bytes);
  if (!doc) return doc;
  if (doc->qpdf->isEncrypted() || doc->qpdf->getTrailer().hasKey("/Encrypt")) {
    return std::unexpected(ExtractError::encrypted());
  }
  return doc;
}

// A reader's message cut to kMaxScanReason bytes, on a character's boundary.
std::string bounded_reason(std::string_view reason) { return std::string(utf8_prefix(reason, kMaxScanReason)); }

std::vector<PdfScanItem> plan_items(const std::vector<ScanEntry>& entries, bool figure) {
  std::vector<PdfScanItem> out;
  out.reserve(entries.size());
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const ScanEntry& e = entries[k];
    out.push_back(PdfScanItem{
        e.kind == ScanEntry::Kind::Skipped ? std::optional<std::string>(bounded_reason(e.reason)) : std::nullopt, k,
        e.page, figure});
  }
  return out;
}

std::unexpected<ExtractError> malformed() { return std::unexpected(ExtractError::parse(std::string(kWorkerFaultMessage))); }

struct ScanParams {
  ScanOptions options;
  bool figure = false;
  std::uint64_t index = 0;
  std::vector<std::string> page_texts;
};

std::optional<ScanParams> decode_params(std::string_view params) {
  wire::Reader r(params);
  ScanParams p;
  const auto pages = r.u64(), figures = r.u64(), pixels = r.u64();
  const auto figure = r.u8();
  const auto index = r.u64();
  const auto flags = r.bytes();
  if (!pages || !figures || !pixels || !figure || !index || !flags || r.remaining() != 0) return std::nullopt;
  p.options = ScanOptions{*pages, *figures, *pixels};
  p.figure = *figure != 0;
  p.index = *index;
  std::vector<bool> has_text;
  for (const char c : *flags) has_text.push_back(c == '1');
  p.page_texts = page_texts_from_flags(has_text);
  return p;
}

// An entry's fields, then its picture's bytes last: the fields go in front
// of the picture in its own buffer, which keeps room for them, so the
// picture is not copied into the reply.
std::string entry_reply(ScanEntry e) {
  std::string head;
  wire::put_u8(head, 1);
  wire::put_u8(head, static_cast<std::uint8_t>(e.kind));
  wire::put_bytes(head, bounded_reason(e.reason));
  wire::put_u64(head, e.page);
  wire::put_u64(head, e.image.page);
  wire::put_u64(head, e.image.width);
  wire::put_u64(head, e.image.height);
  wire::put_u8(head, static_cast<std::uint8_t>(e.image.format));
  wire::put_u64(head, e.image.bytes.size());
  std::string out = std::move(e.image.bytes);
  out.insert(0, head);
  return out;
}

}  // namespace

std::vector<std::string> page_texts_from_flags(const std::vector<bool>& page_has_text) {
  std::vector<std::string> out;
  out.reserve(page_has_text.size());
  for (const bool has : page_has_text) out.emplace_back(has ? "text" : "");
  return out;
}

std::vector<ScanEntry> pdf_scan_pages(const PdfDocument& doc, std::span<const std::string> page_texts,
                                      const ScanOptions& options, ScanMode mode) {
  std::vector<ScanEntry> list;
  const std::vector<QPDFObjectHandle> pages = pdf_detail::document_pages(*doc.qpdf);
  for (std::size_t k = 0; k < pages.size(); ++k) {
    const auto number = static_cast<std::uint32_t>(k + 1);
    if (pdf_page_has_text(page_texts, number)) continue;
    if (list.size() >= options.max_pages) {
      list.push_back({ScanEntry::Kind::Skipped, fmt::format("over the {}-page limit for reading scans", options.max_pages),
                      number, {}});
      continue;
    }
    std::vector<ImageXObject> images;
    try {
      for (const auto& [id, obj] : pdf_detail::resource_images(pdf_detail::page_resources(pages[k]))) {
        images.push_back(describe_image(id, obj));
      }
    } catch (const std::exception& e) {
      list.push_back({ScanEntry::Kind::Skipped, e.what(), number, {}});
      continue;
    }
    if (images.empty()) {
      list.push_back({ScanEntry::Kind::Skipped, "no text and no image on this page", number, {}});
      continue;
    }
    const ImageXObject* chosen = &images.front();
    for (const ImageXObject& image : images) {
      if (saturating_product(image.width, image.height) >= saturating_product(chosen->width, chosen->height)) {
        chosen = &image;
      }
    }
    if (!mode.read_one || mode.index != list.size()) {
      list.push_back({ScanEntry::Kind::ToRead, {}, number, {}});
      continue;
    }
    list.push_back(pdf_detail::read_entry(decode_pdf_image(doc, number, *chosen, options), number));
  }
  return list;
}

std::expected<std::vector<PdfScanItem>, ExtractError> pdf_scan_plan(std::span<const std::uint8_t> bytes,
                                                                    std::span<const std::string> page_texts,
                                                                    const ScanOptions& options) {
  auto doc = load_unencrypted(bytes);
  if (!doc) return std::unexpected(std::move(doc.error()));
  std::vector<PdfScanItem> items = plan_items(pdf_scan_pages(*doc, page_texts, options, ScanMode::list()), false);
  std::vector<PdfScanItem> figures = plan_items(pdf_page_figures(*doc, page_texts, options, ScanMode::list()), true);
  items.insert(items.end(), std::make_move_iterator(figures.begin()), std::make_move_iterator(figures.end()));
  return items;
}

std::expected<std::optional<ScanEntry>, ExtractError> pdf_scan_image(std::span<const std::uint8_t> bytes,
                                                                     std::span<const std::string> page_texts,
                                                                     const ScanOptions& options, bool figure,
                                                                     std::uint64_t index) {
  auto doc = load_unencrypted(bytes);
  if (!doc) return std::unexpected(std::move(doc.error()));
  std::vector<ScanEntry> list = figure ? pdf_page_figures(*doc, page_texts, options, ScanMode::read(index))
                                       : pdf_scan_pages(*doc, page_texts, options, ScanMode::read(index));
  if (index >= list.size()) return std::optional<ScanEntry>();
  return std::optional<ScanEntry>(std::move(list[index]));
}

std::string encode_scan_params(const ScanOptions& options, const std::vector<bool>& page_has_text, bool figure,
                               std::uint64_t index) {
  std::string out;
  wire::put_u64(out, options.max_pages);
  wire::put_u64(out, options.max_figures);
  wire::put_u64(out, options.max_pixels);
  wire::put_u8(out, figure ? 1 : 0);
  wire::put_u64(out, index);
  std::string flags;
  flags.reserve(page_has_text.size());
  for (const bool has : page_has_text) flags += has ? '1' : '0';
  wire::put_bytes(out, flags);
  return out;
}

std::expected<std::string, ExtractError> pdf_plan_job(std::string_view params, std::vector<std::uint8_t> input) {
  const std::optional<ScanParams> p = decode_params(params);
  if (!p) return malformed();
  auto plan = pdf_scan_plan(input, p->page_texts, p->options);
  if (!plan) return std::unexpected(std::move(plan.error()));
  std::string out;
  wire::put_u64(out, plan->size());
  for (const PdfScanItem& item : *plan) {
    wire::put_u8(out, item.skip_reason ? 1 : 0);
    wire::put_bytes(out, item.skip_reason.value_or(""));
    wire::put_u64(out, item.index);
    wire::put_u64(out, item.page);
    wire::put_u8(out, item.figure ? 1 : 0);
  }
  return out;
}

std::expected<std::string, ExtractError> pdf_image_job(std::string_view params, std::vector<std::uint8_t> input) {
  const std::optional<ScanParams> p = decode_params(params);
  if (!p) return malformed();
  auto entry = pdf_scan_image(input, p->page_texts, p->options, p->figure, p->index);
  std::vector<std::uint8_t>().swap(input);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (!*entry) return std::string(1, '\0');
  return entry_reply(std::move(**entry));
}

std::expected<std::vector<PdfScanItem>, ExtractError> decode_scan_plan(std::string_view payload, std::uint64_t max_entries) {
  wire::Reader r(payload);
  const auto count = r.u64();
  // Each item takes at least 26 bytes.
  if (!count || *count > r.remaining() / 26) return malformed();
  if (*count > max_entries) return std::unexpected(ExtractError::parse(std::string(kReplyPastBoundsMessage)));
  std::vector<PdfScanItem> items;
  items.reserve(*count);
  for (std::uint64_t k = 0; k < *count; ++k) {
    const auto has_reason = r.u8();
    const auto reason = r.bytes();
    const auto index = r.u64(), page = r.u64();
    const auto figure = r.u8();
    if (!has_reason || !reason || !index || !page || !figure || *page > UINT32_MAX) return malformed();
    items.push_back(PdfScanItem{*has_reason ? std::optional<std::string>(*reason) : std::nullopt, *index,
                                static_cast<std::uint32_t>(*page), *figure != 0});
  }
  if (r.remaining() != 0) return malformed();
  return items;
}

std::expected<std::optional<ScanEntry>, ExtractError> decode_scan_entry(std::string payload) {
  wire::Reader r(payload);
  const auto present = r.u8();
  if (!present) return malformed();
  if (*present == 0) {
    if (r.remaining() != 0) return malformed();
    return std::optional<ScanEntry>();
  }
  const auto kind = r.u8();
  const auto reason = r.bytes();
  const auto page = r.u64();
  const auto image_page = r.u64(), width = r.u64(), height = r.u64();
  const auto format = r.u8();
  const auto bytes = r.bytes();
  if (!kind || *kind > 2 || !reason || !page || !bytes || !image_page || !width || !height || !format || *format > 2 ||
      *page > UINT32_MAX || *image_page > UINT32_MAX || *width > UINT32_MAX || *height > UINT32_MAX ||
      r.remaining() != 0) {
    return malformed();
  }
  ScanEntry e;
  e.kind = static_cast<ScanEntry::Kind>(*kind);
  e.reason = std::string(*reason);
  e.page = static_cast<std::uint32_t>(*page);
  // The picture is the reply's tail: the fields before it are taken off in
  // place and the buffer becomes the picture's.
  payload.erase(0, static_cast<std::size_t>(bytes->data() - payload.data()));
  e.image = ScanImage{std::move(payload), static_cast<std::uint32_t>(*image_page), static_cast<std::uint32_t>(*width),
                      static_cast<std::uint32_t>(*height), static_cast<ScanImageFormat>(*format)};
  return std::optional<ScanEntry>(std::move(e));
}

}  // namespace bv::doc_extract

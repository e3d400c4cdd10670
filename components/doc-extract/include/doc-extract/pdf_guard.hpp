#pragma once
// PDF documents behind a decompression guard: the capped stream decoders the
// guard measures with, the guarded load every PDF reader of the system goes
// through, and the text of a PDF with one "page N" mark per page.
//
// The object reader (qpdf) reads stream data lazily and has no hook while it
// loads, so the guard measures every stream's decoded size right after the
// cross-reference data is read, over the raw bytes and with our own decoders
// that stop one byte past their cap. Object streams are measured before any
// object inside them is read. The page text renderer (poppler) only ever sees
// a document that passed.
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "doc-extract/extract.hpp"

namespace bv::doc_extract {

// The largest decoded size of one image XObject, and the largest sum of the
// decoded sizes of every other stream of one document.
inline constexpr std::uint64_t kPdfImageMaxBytes = 160'000'000;
inline constexpr std::uint64_t kPdfStreamBudget = 52'428'800;

// What a capped decoder produced: `length` is at most cap + 1; `bytes` holds
// the output only when it was asked for; `error` says why decoding ended
// early (a decoding fault, or "past the cap").
struct CappedDecode {
  std::uint64_t length = 0;
  std::string bytes;
  std::string error;
};

// zlib (RFC 1950), or raw deflate (RFC 1951) when `raw`.
// The kept output follows `head` in its buffer (whose room the caller may have
// reserved); `length` counts the output only.
CappedDecode inflate_capped(std::string_view in, std::uint64_t cap, bool keep, bool raw = false, std::string head = {});
// LZW, most significant bit first, 8-bit literals, with early change or without.
CappedDecode lzw_decode_capped(std::string_view in, bool early_change, std::uint64_t cap, bool keep);
CappedDecode ascii85_decode_capped(std::string_view in, std::uint64_t cap, bool keep);

// The decoded length of stream data under its `Filter` and `DecodeParms`:
// the known filters are decoded in order and stop past the cap (so the result
// is at most cap + 1); any other filter counts the data it would be given.
std::uint64_t pdf_decoded_length(std::string_view raw, QPDFObjectHandle filter, QPDFObjectHandle decode_parms,
                                 std::uint64_t cap);

// The stream budget of one load, one per thread.
class PdfSizeGuard {
 public:
  enum class Status : std::uint8_t { Unarmed, Armed, Tripped };

  static PdfSizeGuard& current();

  // Armed with a zero total; an error held from an earlier trip is released.
  void arm();
  // Measures one stream of the load. False once the guard has tripped: after
  // the first violation no further stream is read.
  bool admit_stream(QPDFObjectHandle stream);
  // The error of a tripped load, if any; the guard is unarmed afterwards.
  std::optional<ExtractError> disarm();

  Status status() const { return status_; }
  std::uint64_t total() const { return total_; }
  // The decoded length (capped as the budget caps it) of the last stream admitted.
  std::uint64_t last_length() const { return last_length_; }

 private:
  Status status_ = Status::Unarmed;
  std::optional<ExtractError> error_;
  std::uint64_t total_ = 0;
  std::uint64_t last_length_ = 0;
};

// The page text renderer allocates by what a sampled function declares (a
// number of type double per sample) before reading it. A document may hold this many samples
// over all its sampled functions; one with more inputs than this is never real.
inline constexpr std::uint64_t kPdfFunctionSamplesBudget = 1ULL << 22;
inline constexpr std::uint64_t kPdfFunctionMaxInputs = 16;

// A document that passed the guard: the object reader's document over the
// caller's bytes, which must outlive it.
struct PdfDocument {
  std::shared_ptr<QPDF> qpdf;
  std::span<const std::uint8_t> bytes;
  // Sampled functions that declare more samples than their data holds, or
  // more than the document's budget leaves: the renderer's rewrite has a
  // function of no samples in their place.
  std::vector<QPDFObjGen> oversized_functions;
  // The sampled functions measured and kept as they are.
  std::uint64_t measured_functions = 0;
};

// TooLarge from the guard; Encrypted when the empty password does not open
// the file; Parse with the reader's message otherwise.
std::expected<PdfDocument, ExtractError> load_guarded_pdf(std::span<const std::uint8_t> bytes);

// One stream against the guard's limits; `total` is the running sum of the
// non-image streams.
std::expected<void, ExtractError> check_stream_size(QPDFObjectHandle stream, std::uint64_t& total);

// The page text renderer sizes its cross-reference table from what the file
// declares (a table section's first object and count, a /Size, an /Index
// pair, and the object numbers it finds when it rebuilds a damaged table)
// before it reads a single entry. This is the largest of those numbers
// anywhere in the bytes, read as its lexer reads them (names with #xx undone,
// signed integers, C's white space in object headers): a superset of what the
// renderer can meet, an attachment's /Params << /Size >> included.
std::uint64_t pdf_declared_table_size(std::string_view raw);

// A table of more entries than the file has bytes cannot be real; small files
// keep this much leeway.
inline constexpr std::uint64_t kPdfTableEntriesFloor = 65'536;

// What the page text renderer reads instead of the caller's bytes when they
// declare a count larger than the file holds (a table, a sampled function's
// samples), when they hold a sampled function the
// object reader did not measure, or the file is linearized (the
// renderer takes a linearized file's page count from its first object): the
// object reader's rewrite of the document, whose table lists only the objects
// it found (no stream is decoded for it) and which is neither linearized nor
// encrypted (it holds what the empty password opened). Empty
// when the caller's bytes do, unless `always`. The rewrite is refused only
// when the table it wrote, or a rebuild of that table, would still be larger
// than the rewrite could hold.
std::expected<std::optional<std::string>, ExtractError> pdf_renderer_rewrite(const PdfDocument& doc,
                                                                             bool always = false);

// The pages of the document's page tree as the object reader walks it; none
// when it cannot (a tree that loops).
std::optional<std::size_t> pdf_page_count(const PdfDocument& doc);

// Every page of the page tree in order, each with a "page N" mark at its
// start and one line feed after it. A page that cannot be rendered gives an
// empty page; a document without any text is NoTextLayer.
ExtractResult pdf_extract_text(std::span<const std::uint8_t> bytes);

// Whether a page text counts as a text layer (not blank after trimming).
bool pdf_page_has_text(std::span<const std::string> page_texts, std::size_t page_number);

}  // namespace bv::doc_extract

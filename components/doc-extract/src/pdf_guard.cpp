// The guarded PDF load and the page text of a PDF.
#include "doc-extract/pdf_guard.hpp"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFLogger.hh>
#include <qpdf/QPDFWriter.hh>
#include <qpdf/QPDFXRefEntry.hh>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "doc-extract/text.hpp"

namespace bv::doc_extract {

namespace {

std::string_view raw_view(const std::shared_ptr<Buffer>& data) {
  return {reinterpret_cast<const char*>(data->getBuffer()), data->getSize()};
}

// Both readers write their complaints to standard error by default.
void quiet_poppler() {
  static const bool done = [] {
    poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
    return true;
  }();
  (void)done;
}

std::shared_ptr<QPDF> quiet_qpdf() {
  auto qpdf = std::make_shared<QPDF>();
  auto logger = QPDFLogger::create();
  logger->setInfo(logger->discard());
  logger->setWarn(logger->discard());
  logger->setError(logger->discard());
  qpdf->setLogger(logger);
  qpdf->setSuppressWarnings(true);
  return qpdf;
}

// Every stream once, object streams first (their objects are read through
// them), then the rest in ascending object number. Reading a damaged object
// can make the reader rebuild its cross-reference table and find objects it
// did not list before, so the table is read again until nothing is new.
void measure_streams(QPDF& qpdf, PdfSizeGuard& guard) {
  std::set<std::pair<QPDFObjGen, qpdf_offset_t>> measured;
  while (true) {
    const std::map<QPDFObjGen, QPDFXRefEntry> xref = qpdf.getXRefTable();
    std::set<int> object_streams;
    for (const auto& [og, entry] : xref) {
      if (entry.getType() == 2) object_streams.insert(entry.getObjStreamNumber());
    }
    std::vector<std::pair<QPDFObjGen, qpdf_offset_t>> order;
    for (const bool in_first_pass : {true, false}) {
      for (const auto& [og, entry] : xref) {
        if (entry.getType() == 1 && object_streams.contains(og.getObj()) == in_first_pass &&
            !measured.contains({og, entry.getOffset()})) {
          order.push_back({og, entry.getOffset()});
        }
      }
    }
    if (order.empty()) return;
    for (const auto& at : order) {
      measured.insert(at);
      QPDFObjectHandle obj = qpdf.getObjectByObjGen(at.first);
      if (obj.isStream() && !guard.admit_stream(obj)) return;
    }
  }
}

ExtractError reader_error(const std::exception& e) { return ExtractError::parse(e.what()); }

// The renderer's own lexer rules: white space, and comments up to the line end.
bool pdf_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0'; }
bool pdf_digit(char c) { return c >= '0' && c <= '9'; }

std::uint64_t sum(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// "first count", as a table section and an /Index pair declare objects.
struct Range {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  std::uint64_t end() const { return sum(first, count); }
};

// Reads numbers after the words that declare table sizes. Words hidden in a
// comment that an earlier walk skipped make walks cross the same bytes again,
// so every byte looked at is counted: past a few times the file's size, the
// file is taken to declare the largest table there is.
class DeclarationScan {
 public:
  explicit DeclarationScan(std::string_view raw) : raw_(raw), left_(4 * static_cast<std::uint64_t>(raw.size()) + 1024) {}

  std::uint64_t largest() const { return left_ == 0 ? UINT64_MAX : most_; }
  bool spent() const { return left_ == 0; }
  void saw(std::uint64_t n) { most_ = std::max(most_, n); }

  bool step() {
    if (left_ == 0) return false;
    --left_;
    return true;
  }

  void skip_space(std::size_t& i) {
    while (i < raw_.size() && step()) {
      if (pdf_space(raw_[i])) {
        ++i;
      } else if (raw_[i] == '%') {
        while (i < raw_.size() && raw_[i] != '\n' && raw_[i] != '\r' && step()) ++i;
      } else {
        return;
      }
    }
  }

  // A non-negative integer at i (a sign allowed, as the lexer does), saturated.
  std::optional<std::uint64_t> read_count(std::size_t& i) {
    skip_space(i);
    std::size_t at = i;
    if (at < raw_.size() && raw_[at] == '+') ++at;
    if (at >= raw_.size() || !pdf_digit(raw_[at])) return std::nullopt;
    std::uint64_t n = 0;
    for (; at < raw_.size() && pdf_digit(raw_[at]); ++at) {
      if (!step()) return std::nullopt;
      const auto d = static_cast<std::uint64_t>(raw_[at] - '0');
      n = n > (UINT64_MAX - d) / 10 ? UINT64_MAX : n * 10 + d;
    }
    i = at;
    return n;
  }

  std::optional<Range> read_range(std::size_t& i) {
    const std::optional<std::uint64_t> first = read_count(i);
    if (!first) return std::nullopt;
    const std::optional<std::uint64_t> count = read_count(i);
    if (!count) return std::nullopt;
    return Range{*first, *count};
  }

  // Every position where `word` starts, until the count runs out.
  template <typename Each>
  void each_at(std::string_view word, Each each) {
    for (std::size_t at = raw_.find(word); at != std::string_view::npos && !spent(); at = raw_.find(word, at + 1)) {
      each(at);
    }
  }


 private:
  std::string_view raw_;
  std::uint64_t left_;
  std::uint64_t most_ = 0;
};

}  // namespace

std::uint64_t pdf_declared_table_size(std::string_view raw) {
  DeclarationScan scan(raw);
  // A classic table: sections of "first count" each followed by its entries.
  scan.each_at("xref", [&](std::size_t at) {
    std::size_t i = at + 4;
    while (const std::optional<Range> section = scan.read_range(i)) {
      scan.saw(section->end());
      for (std::uint64_t k = 0; k < section->count; ++k) {
        std::size_t j = i;
        if (!scan.read_count(j) || !scan.read_count(j)) break;
        scan.skip_space(j);
        if (j >= raw.size() || (raw[j] != 'n' && raw[j] != 'f')) break;
        i = j + 1;
      }
    }
  });
  scan.each_at("/Size", [&](std::size_t at) {
    std::size_t i = at + 5;
    if (const std::optional<std::uint64_t> n = scan.read_count(i)) scan.saw(*n);
  });
  scan.each_at("/Index", [&](std::size_t at) {
    std::size_t i = at + 6;
    scan.skip_space(i);
    if (i >= raw.size() || raw[i] != '[') return;
    ++i;
    while (const std::optional<Range> pair = scan.read_range(i)) scan.saw(pair->end());
  });
  // "num gen obj", which a rebuild of a damaged table takes as an entry
  // wherever it stands. Walked back from each "obj" over that one header: the
  // letters of the "obj" before stop the walk, so no byte is crossed twice.
  scan.each_at("obj", [&](std::size_t at) {
    std::size_t i = at;
    auto back_over = [&](auto is) {
      const std::size_t end = i;
      while (i > 0 && is(raw[i - 1])) --i;
      return i < end;
    };
    if (!back_over(pdf_space) || !back_over(pdf_digit) || !back_over(pdf_space)) return;
    const std::size_t num_end = i;
    if (!back_over(pdf_digit)) return;
    std::uint64_t num = 0;
    for (std::size_t k = i; k < num_end; ++k) {
      const auto d = static_cast<std::uint64_t>(raw[k] - '0');
      num = num > (UINT64_MAX - d) / 10 ? UINT64_MAX : num * 10 + d;
    }
    scan.saw(sum(num, 1));
  });
  return scan.largest();
}

std::expected<std::optional<std::string>, ExtractError> pdf_renderer_rewrite(const PdfDocument& doc) {
  const std::string_view raw(reinterpret_cast<const char*>(doc.bytes.data()), doc.bytes.size());
  const std::uint64_t limit = std::max<std::uint64_t>(raw.size(), kPdfTableEntriesFloor);
  if (pdf_declared_table_size(raw) <= limit) return std::nullopt;
  try {
    QPDFWriter writer(*doc.qpdf);
    writer.setOutputMemory();
    writer.setDecodeLevel(qpdf_dl_none);
    writer.write();
    const std::shared_ptr<Buffer> out = writer.getBufferSharedPointer();
    std::string copy(raw_view(out));
    // The rewrite numbers the objects it wrote from one and keeps stream
    // contents compressed; should it still declare more, the renderer is not
    // given it at all.
    if (pdf_declared_table_size(copy) > std::max<std::uint64_t>(copy.size(), kPdfTableEntriesFloor)) {
      return std::unexpected(ExtractError::parse("PDF error: the cross-reference table is larger than the file"));
    }
    return copy;
  } catch (const std::exception& e) {
    return std::unexpected(reader_error(e));
  }
}

PdfSizeGuard& PdfSizeGuard::current() {
  thread_local PdfSizeGuard guard;
  return guard;
}

void PdfSizeGuard::arm() {
  status_ = Status::Armed;
  error_.reset();
  total_ = 0;
}

bool PdfSizeGuard::admit_stream(QPDFObjectHandle stream) {
  if (status_ == Status::Unarmed) return true;
  if (status_ == Status::Tripped) return false;
  auto checked = check_stream_size(stream, total_);
  if (checked) return true;
  status_ = Status::Tripped;
  error_ = std::move(checked.error());
  return false;
}

std::optional<ExtractError> PdfSizeGuard::disarm() {
  status_ = Status::Unarmed;
  return std::exchange(error_, std::nullopt);
}

std::expected<void, ExtractError> check_stream_size(QPDFObjectHandle stream, std::uint64_t& total) {
  QPDFObjectHandle dict = stream.getDict();
  QPDFObjectHandle subtype = dict.getKey("/Subtype");
  const std::shared_ptr<Buffer> raw = stream.getRawStreamData();
  const QPDFObjectHandle filter = dict.getKey("/Filter");
  const QPDFObjectHandle parms = dict.getKey("/DecodeParms");
  if (!subtype.isIndirect() && subtype.isNameAndEquals("/Image")) {
    const std::uint64_t length = pdf_decoded_length(raw_view(raw), filter, parms, kPdfImageMaxBytes);
    if (length > kPdfImageMaxBytes) return std::unexpected(ExtractError::too_large(length, kPdfImageMaxBytes));
    return {};
  }
  const std::uint64_t cap = total >= kPdfStreamBudget ? 0 : kPdfStreamBudget - total;
  const std::uint64_t length = pdf_decoded_length(raw_view(raw), filter, parms, cap);
  total = length > UINT64_MAX - total ? UINT64_MAX : total + length;
  if (total > kPdfStreamBudget) return std::unexpected(ExtractError::too_large(total, kPdfStreamBudget));
  return {};
}

std::expected<PdfDocument, ExtractError> load_guarded_pdf(std::span<const std::uint8_t> bytes) {
  PdfSizeGuard& guard = PdfSizeGuard::current();
  guard.arm();
  std::shared_ptr<QPDF> qpdf = quiet_qpdf();
  std::optional<ExtractError> failure;
  try {
    qpdf->processMemoryFile("PDF", reinterpret_cast<const char*>(bytes.data()), bytes.size(), "");
    measure_streams(*qpdf, guard);
  } catch (const QPDFExc& e) {
    // The empty password did not open the file, whatever the reader's wording.
    failure = e.getErrorCode() == qpdf_e_password ? ExtractError::encrypted() : reader_error(e);
  } catch (const std::exception& e) {
    failure = reader_error(e);
  }
  if (std::optional<ExtractError> tripped = guard.disarm()) return std::unexpected(std::move(*tripped));
  if (failure) return std::unexpected(std::move(*failure));
  return PdfDocument{std::move(qpdf), bytes};
}

bool pdf_page_has_text(std::span<const std::string> page_texts, std::size_t page_number) {
  return page_number >= 1 && page_number <= page_texts.size() && !is_blank(page_texts[page_number - 1]);
}

ExtractResult pdf_extract_text(std::span<const std::uint8_t> bytes) {
  auto loaded = load_guarded_pdf(bytes);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto rewrite = pdf_renderer_rewrite(*loaded);
  if (!rewrite) return std::unexpected(std::move(rewrite.error()));
  const std::string_view read = *rewrite ? std::string_view(**rewrite) : std::string_view(
      reinterpret_cast<const char*>(bytes.data()), bytes.size());
  quiet_poppler();
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(read.data(), static_cast<int>(read.size()), "", ""));
  if (!doc) return std::unexpected(ExtractError::parse("PDF error: the document could not be opened"));
  if (doc->is_locked()) return std::unexpected(ExtractError::encrypted());

  ExtractedText out;
  bool any_text = false;
  const int pages = doc->pages();
  for (int n = 0; n < pages; ++n) {
    out.marks.push_back(SectionMark{"page " + std::to_string(n + 1), out.text.size()});
    // A page that cannot be rendered stays empty; the pages after it are still read.
    std::unique_ptr<poppler::page> page(doc->create_page(n));
    if (page) {
      const poppler::byte_array utf8 =
          page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
      std::string_view text(utf8.data(), utf8.size());
      // The renderer ends a page with blank lines and a form feed of its own.
      while (!text.empty() && (text.back() == '\n' || text.back() == '\f' || text.back() == '\r')) {
        text.remove_suffix(1);
      }
      any_text = any_text || !is_blank(text);
      out.text += text;
    }
    if (out.text.empty() || out.text.back() != '\n') out.text += '\n';
  }
  if (!any_text) return std::unexpected(ExtractError::no_text_layer());
  return out;
}

}  // namespace bv::doc_extract

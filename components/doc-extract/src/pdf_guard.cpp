// The guarded PDF load and the page text of a PDF.
#include "doc-extract/pdf_guard.hpp"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <qpdf/Buffer.hh>
#include <qpdf/Pl_String.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFLogger.hh>
#include <qpdf/QPDFWriter.hh>
#include <qpdf/QPDFXRefEntry.hh>

#include <algorithm>
#include <array>
#include <set>
#include <utility>
#include <vector>

#include "doc-extract/text.hpp"
#include "saturating.hpp"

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


// The pairs of numbers an array holds, as the renderer counts a function's inputs and outputs.
std::optional<std::uint64_t> pairs_in(QPDFObjectHandle array) {
  if (!array.isArray()) return std::nullopt;
  return static_cast<std::uint64_t>(array.getArrayNItems()) / 2;
}

// Counts in stream dictionaries that the renderer allocates by before it
// reads the stream, against what the stream's data holds (`length`, its
// decoded size as the guard measured it): a sampled function's samples.
class DeclaredCounts {
 public:
  void look(QPDFObjectHandle stream, std::uint64_t length) {
    QPDFObjectHandle dict = stream.getDict();
    QPDFObjectHandle type = dict.getKey("/FunctionType");
    if (type.isInteger() && type.getIntValue() == 0) sampled_function(stream, dict, length);
  }

  std::vector<QPDFObjGen> oversized_functions;
  std::uint64_t measured_functions = 0;

 private:
  // The renderer holds a double for every sample of every output; a function
  // it would refuse (a missing domain, range or size) is left alone.
  void sampled_function(QPDFObjectHandle stream, QPDFObjectHandle dict, std::uint64_t length) {
    constexpr long long kRendererMaxArgs = 32;
    const std::optional<std::uint64_t> inputs = pairs_in(dict.getKey("/Domain"));
    const std::optional<std::uint64_t> outputs = pairs_in(dict.getKey("/Range"));
    QPDFObjectHandle size = dict.getKey("/Size");
    QPDFObjectHandle bits = dict.getKey("/BitsPerSample");
    if (!inputs || !outputs || *inputs < 1 || *outputs < 1 || *inputs > kRendererMaxArgs ||
        *outputs > kRendererMaxArgs || !size.isArray() || !bits.isInteger()) {
      return;
    }
    if (*inputs > kPdfFunctionMaxInputs) return oversized_functions.push_back(stream.getObjGen());
    std::uint64_t samples = *outputs;
    for (std::uint64_t k = 0; k < *inputs; ++k) {
      QPDFObjectHandle each = size.getArrayItem(static_cast<int>(k));
      if (!each.isInteger() || each.getIntValue() < 1) return;
      samples = saturating_product(samples, static_cast<std::uint64_t>(each.getIntValue()));
    }
    const std::uint64_t needed =
        saturating_product(samples, static_cast<std::uint64_t>(std::max(bits.getIntValue(), 0LL)));
    const std::uint64_t needed_bytes = needed / 8 + (needed % 8 != 0 ? 1 : 0);
    if (length < needed_bytes || samples > kPdfFunctionSamplesBudget - samples_) {
      return oversized_functions.push_back(stream.getObjGen());
    }
    samples_ += samples;
    ++measured_functions;
  }

  std::uint64_t samples_ = 0;
};

// Every stream once, object streams first (their objects are read through
// them), then the rest in ascending object number. Reading a damaged object
// can make the reader rebuild its cross-reference table and find objects it
// did not list before, so the table is read again until nothing is new.
void measure_streams(QPDF& qpdf, PdfSizeGuard& guard, DeclaredCounts& counts) {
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
      if (!obj.isStream()) continue;
      if (!guard.admit_stream(obj)) return;
      counts.look(obj, guard.last_length());
    }
  }
}

ExtractError reader_error(const std::exception& e) { return ExtractError::parse(e.what()); }

// The renderer's lexer white space, with C's vertical tab, which its rebuild
// of a damaged table skips too; comments run to the line end. A name ends at
// white space or a delimiter.
enum CharClass : std::uint8_t { kSpace = 1, kEndsName = 2 };
constexpr std::array<std::uint8_t, 256> kCharClasses = [] {
  std::array<std::uint8_t, 256> classes{};
  for (const unsigned char c : std::string_view(" \n\r\t\f\v\0", 7)) classes[c] = kSpace | kEndsName;
  for (const unsigned char c : std::string_view("()<>[]{}/%")) classes[c] = kEndsName;
  return classes;
}();
bool pdf_space(char c) { return (kCharClasses[static_cast<unsigned char>(c)] & kSpace) != 0; }
bool ends_name(char c) { return (kCharClasses[static_cast<unsigned char>(c)] & kEndsName) != 0; }
bool pdf_digit(char c) { return c >= '0' && c <= '9'; }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "first count", as a table section and an /Index pair declare objects.
struct Range {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  std::uint64_t end() const { return saturating_sum(first, count); }
};

// An integer as the lexer reads one: a sign and digits, a sign alone being zero.
struct Integer {
  bool negative = false;
  std::uint64_t magnitude = 0;  // saturated
};

enum class Key : std::uint8_t { Other, Size, Index, FunctionType };

// Reads what the renderer sizes its table from, token by token as its lexer
// does. Words hidden in a comment that an earlier walk skipped make walks
// cross the same bytes again, so every byte looked at going forward is
// counted: past a few times the file's size, the file is taken to declare
// the largest table there is.
class DeclarationScan {
 public:
  explicit DeclarationScan(std::string_view raw) : raw_(raw), left_(4 * static_cast<std::uint64_t>(raw.size()) + 1024) {}

  std::uint64_t largest() const { return left_ == 0 ? UINT64_MAX : most_; }
  // Function dictionaries the renderer could take as sampled: a /FunctionType
  // that is 0, or that it looks up elsewhere (a reference), or that is no
  // number at all. Counted by `sizes`.
  std::uint64_t sampled_functions() const { return left_ == 0 ? UINT64_MAX : sampled_functions_; }

  // Table sections, "first count" each followed by its entries, from every
  // "xref" at or after `from`. An entry's offset and generation may carry a
  // sign: the renderer reads on past a negative one.
  void sections(std::size_t from) {
    each_at("xref", from, [&](std::size_t at) {
      std::size_t i = at + 4;
      while (const std::optional<Range> section = read_range(i)) {
        saw(section->end());
        for (std::uint64_t k = 0; k < section->count; ++k) {
          std::size_t j = i;
          if (!read_integer(j) || !read_integer(j)) break;
          skip_space(j);
          if (j >= raw_.size() || (raw_[j] != 'n' && raw_[j] != 'f')) break;
          i = j + 1;
        }
      }
    });
  }

  // Every /Size and /Index at or after `from`, however its name is spelled.
  void sizes(std::size_t from) {
    each_at("/", from, [&](std::size_t at) {
      std::size_t i = at + 1;
      const Key key = read_key(i);
      if (key == Key::Size) {
        if (const std::optional<std::uint64_t> n = read_count(i)) saw(*n);
      } else if (key == Key::FunctionType) {
        if (!other_function_type(i)) ++sampled_functions_;
      } else if (key == Key::Index) {
        skip_space(i);
        if (i >= raw_.size() || raw_[i] != '[') return;
        ++i;
        while (const std::optional<Range> pair = read_range(i)) saw(pair->end());
      }
    });
  }

  // "num gen obj", which a rebuild of a damaged table takes as an entry
  // wherever it stands, with C's white space between the three. The rebuild
  // reads lines into a buffer of 255 bytes: a number cut by its end runs on
  // in the next (so the generation's digits may hold the number's), and a
  // number ending at a NUL or at "endobj" reads on at the next line. Walked
  // back over one header each: the letters before stop every walk, so no
  // byte is crossed more than a few times.
  void headers() {
    const auto cut_after_digits = [&](std::size_t at) {
      const std::size_t digits = back_over(at, pdf_digit);
      if (digits == at) return;
      saw(saturating_sum(value(digits, at), 1));
      number_before(digits);
    };
    each_at("obj", 0, [&](std::size_t at) {
      if (at >= 3 && raw_.substr(at - 3, 3) == "end") return cut_after_digits(at - 3);
      const std::size_t gen_end = back_over(at, pdf_space);
      const std::size_t gen = back_over(gen_end, pdf_digit);
      if (gen == gen_end) return;
      saw(saturating_sum(value(gen, gen_end), 1));
      number_before(gen);
    });
    each_at(std::string_view("\0", 1), 0, cut_after_digits);
  }

  // Where the last "startxref" points, as the renderer looks for its table;
  // 0 when it points nowhere in the file.
  std::size_t table_offset() {
    const std::size_t at = raw_.rfind("startxref");
    if (at == std::string_view::npos) return 0;
    std::size_t i = at + 9;
    const std::optional<std::uint64_t> n = read_count(i);
    return n && *n < raw_.size() ? static_cast<std::size_t>(*n) : 0;
  }

 private:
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

  std::optional<Integer> read_integer(std::size_t& i) {
    skip_space(i);
    std::size_t at = i;
    Integer n;
    const bool sign = at < raw_.size() && (raw_[at] == '+' || raw_[at] == '-');
    if (sign) n.negative = raw_[at++] == '-';
    if (!sign && (at >= raw_.size() || !pdf_digit(raw_[at]))) return std::nullopt;
    for (; at < raw_.size() && pdf_digit(raw_[at]); ++at) {
      if (!step()) return std::nullopt;
      const auto d = static_cast<std::uint64_t>(raw_[at] - '0');
      n.magnitude = n.magnitude > (UINT64_MAX - d) / 10 ? UINT64_MAX : n.magnitude * 10 + d;
    }
    i = at;
    return n;
  }

  // A count or a first object: an integer that is not below zero.
  std::optional<std::uint64_t> read_count(std::size_t& i) {
    const std::optional<Integer> n = read_integer(i);
    if (!n || (n->negative && n->magnitude != 0)) return std::nullopt;
    return n->magnitude;
  }

  std::optional<Range> read_range(std::size_t& i) {
    const std::optional<std::uint64_t> first = read_count(i);
    if (!first) return std::nullopt;
    const std::optional<std::uint64_t> count = read_count(i);
    if (!count) return std::nullopt;
    return Range{*first, *count};
  }

  // The name that starts at i (past its '/'), decoded as the lexer does: a
  // '#' and a hex digit take the byte after them too, whatever it is. Left
  // as soon as it can be neither word.
  Key read_key(std::size_t& i) {
    constexpr std::string_view kSize = "Size";
    constexpr std::string_view kIndex = "Index";
    constexpr std::string_view kFunctionType = "FunctionType";
    std::size_t n = 0;
    bool size = true;
    bool index = true;
    bool function_type = true;
    while (i < raw_.size() && !ends_name(raw_[i]) && step()) {
      char c = raw_[i++];
      if (c == '#' && i < raw_.size() && hex_value(raw_[i]) >= 0) {
        int v = hex_value(raw_[i++]) << 4;
        if (i < raw_.size()) {
          const int low = hex_value(raw_[i++]);
          if (low >= 0) v += low;
        }
        c = static_cast<char>(v);
      }
      size = size && n < kSize.size() && kSize[n] == c;
      index = index && n < kIndex.size() && kIndex[n] == c;
      function_type = function_type && n < kFunctionType.size() && kFunctionType[n] == c;
      if (!size && !index && !function_type) return Key::Other;
      ++n;
    }
    if (size && n == kSize.size()) return Key::Size;
    if (index && n == kIndex.size()) return Key::Index;
    if (function_type && n == kFunctionType.size()) return Key::FunctionType;
    return Key::Other;
  }

  // Whether a function type's value is a whole number other than 0 given
  // directly (not the first number of a reference "n g R").
  bool other_function_type(std::size_t i) {
    const std::optional<Integer> type = read_integer(i);
    if (!type || type->magnitude == 0) return false;
    std::size_t j = i;
    if (!read_count(j)) return true;
    skip_space(j);
    return j >= raw_.size() || raw_[j] != 'R';
  }

  // Every position where `word` starts at or after `from`, until the count runs out.
  template <typename Each>
  void each_at(std::string_view word, std::size_t from, Each each) {
    for (std::size_t at = raw_.find(word, from); at != std::string_view::npos && left_ > 0;
         at = raw_.find(word, at + 1)) {
      each(at);
    }
  }

  std::size_t back_over(std::size_t i, bool (*is)(char)) const {
    while (i > 0 && is(raw_[i - 1])) --i;
    return i;
  }

  std::uint64_t value(std::size_t from, std::size_t to) const {
    std::uint64_t n = 0;
    for (std::size_t k = from; k < to; ++k) {
      const auto d = static_cast<std::uint64_t>(raw_[k] - '0');
      n = n > (UINT64_MAX - d) / 10 ? UINT64_MAX : n * 10 + d;
    }
    return n;
  }

  // The number of a header whose generation starts at `gen`: digits, then
  // white space, before it.
  void number_before(std::size_t gen) {
    const std::size_t num_end = back_over(gen, pdf_space);
    if (num_end == gen) return;
    const std::size_t num = back_over(num_end, pdf_digit);
    if (num < num_end) saw(saturating_sum(value(num, num_end), 1));
  }

  std::string_view raw_;
  std::uint64_t left_;
  std::uint64_t most_ = 0;
  std::uint64_t sampled_functions_ = 0;
};

// What the renderer can size its table from in the object reader's rewrite:
// the table the reader wrote there (what the last startxref points at, to the
// end) and the object headers a rebuild of the table would meet anywhere,
// stream data included. Declarations elsewhere in the rewrite, such as an
// attachment's /Params << /Size >>, are never read as a table.
std::uint64_t rewrite_table_size(std::string_view rewrite) {
  DeclarationScan scan(rewrite);
  scan.headers();
  const std::size_t table = scan.table_offset();
  scan.sections(table);
  scan.sizes(table);
  return scan.largest();
}

std::uint64_t table_limit(std::string_view raw) { return std::max<std::uint64_t>(raw.size(), kPdfTableEntriesFloor); }

}  // namespace

namespace {

DeclarationScan scan_declarations(std::string_view raw) {
  DeclarationScan scan(raw);
  scan.sections(0);
  scan.sizes(0);
  scan.headers();
  return scan;
}

}  // namespace

std::uint64_t pdf_declared_table_size(std::string_view raw) { return scan_declarations(raw).largest(); }

std::expected<std::optional<std::string>, ExtractError> pdf_renderer_rewrite(const PdfDocument& doc, bool always) {
  const std::string_view raw(reinterpret_cast<const char*>(doc.bytes.data()), doc.bytes.size());
  try {
    // Any sampled function sends the file through the rewrite: one the
    // renderer could meet in the bytes and the object reader did not measure
    // (in an object it could not read as a stream) is not in it as one, and
    // one measured is written there once, with the keys the reader measured
    // (a key given twice is read as its last by the reader, and may be read
    // as its first by the renderer).
    const DeclarationScan declared = scan_declarations(raw);
    if (!always && doc.oversized_functions.empty() && declared.largest() <= table_limit(raw) &&
        declared.sampled_functions() == 0 && doc.measured_functions == 0 && !doc.qpdf->isLinearized()) {
      return std::nullopt;
    }
    // A function that gives every output 0 for any input, in place of samples
    // the file does not hold: colours do not matter to the text.
    for (const QPDFObjGen& og : doc.oversized_functions) {
      QPDFObjectHandle function = doc.qpdf->getObjectByObjGen(og);
      QPDFObjectHandle dict = function.getDict();
      const std::uint64_t inputs = pairs_in(dict.getKey("/Domain")).value_or(0);
      const std::uint64_t outputs = pairs_in(dict.getKey("/Range")).value_or(0);
      std::string program = "{";
      for (std::uint64_t k = 0; k < inputs; ++k) program += " pop";
      for (std::uint64_t k = 0; k < outputs; ++k) program += " 0";
      program += " }";
      QPDFObjectHandle replaced = QPDFObjectHandle::newDictionary();
      replaced.replaceKey("/FunctionType", QPDFObjectHandle::newInteger(4));
      replaced.replaceKey("/Domain", dict.getKey("/Domain"));
      replaced.replaceKey("/Range", dict.getKey("/Range"));
      function.replaceDict(replaced);
      function.replaceStreamData(program, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
    }
    // No stream is decoded for the rewrite, so it takes about the file's
    // size: written into room made for that, it is not copied out of a
    // buffer of the writer's own. Objects may grow (the writer spells a
    // binary string in hex, twice its bytes); a file made mostly of such
    // strings outgrows the room, and the string then doubles within the
    // data limit.
    std::string out;
    out.reserve(raw.size() + raw.size() / 8 + (64 << 10));
    Pl_String sink("rewrite", nullptr, out);
    QPDFWriter writer(*doc.qpdf);
    writer.setOutputPipeline(&sink);
    writer.setDecodeLevel(qpdf_dl_none);
    // What the object reader decrypted with the empty password, written
    // plain: its encryption written again from a damaged dictionary may read
    // to the renderer as other bytes.
    writer.setPreserveEncryption(false);
    writer.write();
    // The rewrite numbers the objects it wrote from one and compresses the
    // stream data it found uncompressed; should the renderer still be able
    // to size a larger table from it, it is not given it at all.
    if (rewrite_table_size(out) > table_limit(out)) {
      return std::unexpected(ExtractError::parse("PDF error: the cross-reference table is larger than the file"));
    }
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(reader_error(e));
  }
}

std::optional<std::size_t> pdf_page_count(const PdfDocument& doc) {
  try {
    return doc.qpdf->getAllPages().size();
  } catch (const std::exception&) {
    return std::nullopt;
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
  const std::uint64_t before = total_;
  auto checked = check_stream_size(stream, total_);
  // Image streams do not add to the total; their length is not wanted here.
  last_length_ = total_ - before;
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
  total = saturating_sum(total, length);
  if (total > kPdfStreamBudget) return std::unexpected(ExtractError::too_large(total, kPdfStreamBudget));
  return {};
}

std::expected<PdfDocument, ExtractError> load_guarded_pdf(std::span<const std::uint8_t> bytes) {
  PdfSizeGuard& guard = PdfSizeGuard::current();
  guard.arm();
  std::shared_ptr<QPDF> qpdf = quiet_qpdf();
  std::optional<ExtractError> failure;
  DeclaredCounts counts;
  try {
    qpdf->processMemoryFile("PDF", reinterpret_cast<const char*>(bytes.data()), bytes.size(), "");
    measure_streams(*qpdf, guard, counts);
  } catch (const QPDFExc& e) {
    // The empty password did not open the file, whatever the reader's wording.
    failure = e.getErrorCode() == qpdf_e_password ? ExtractError::encrypted() : reader_error(e);
  } catch (const std::exception& e) {
    failure = reader_error(e);
  }
  if (std::optional<ExtractError> tripped = guard.disarm()) return std::unexpected(std::move(*tripped));
  if (failure) return std::unexpected(std::move(*failure));
  return PdfDocument{std::move(qpdf), bytes, std::move(counts.oversized_functions), counts.measured_functions};
}

bool pdf_page_has_text(std::span<const std::string> page_texts, std::size_t page_number) {
  return page_number >= 1 && page_number <= page_texts.size() && !is_blank(page_texts[page_number - 1]);
}

ExtractResult pdf_extract_text(std::span<const std::uint8_t> bytes) {
  auto loaded = load_guarded_pdf(bytes);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const std::optional<std::size_t> tree_pages = pdf_page_count(*loaded);
  auto rewrite = pdf_renderer_rewrite(*loaded);
  if (!rewrite) return std::unexpected(std::move(rewrite.error()));
  quiet_poppler();
  // The renderer reads the rewrite once the object reader's objects are
  // released: only the rewrite's buffer stays beside it. Whether the document
  // is locked is asked before anything of it: a locked one has no catalog
  // (its page count alone reads one), and the renderer may find a file
  // locked that the object reader opened with the empty password.
  const auto open = [&]() -> std::expected<std::unique_ptr<poppler::document>, ExtractError> {
    const std::string_view read = *rewrite ? std::string_view(**rewrite) : std::string_view(
        reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (*rewrite) loaded->qpdf.reset();
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(read.data(), static_cast<int>(read.size()), "", ""));
    if (!doc) return std::unexpected(ExtractError::parse("PDF error: the document could not be opened"));
    if (doc->is_locked()) return std::unexpected(ExtractError::encrypted());
    return doc;
  };
  auto opened = open();
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::unique_ptr<poppler::document> doc = std::move(*opened);
  // The renderer sizes its tables by the page count it reads (a linearized
  // file's own, from its first object); where it differs from the page tree's
  // it reads the rewrite, and the pages read are always the tree's.
  if (!*rewrite && (doc->is_linearized() || (tree_pages && std::cmp_not_equal(doc->pages(), *tree_pages)))) {
    doc.reset();
    rewrite = pdf_renderer_rewrite(*loaded, true);
    if (!rewrite) return std::unexpected(std::move(rewrite.error()));
    opened = open();
    if (!opened) return std::unexpected(std::move(opened.error()));
    doc = std::move(*opened);
  }
  // Where the object reader could not walk the tree, the renderer's count:
  // for a file it does not take as linearized, no more than its table's
  // entries, which the file holds.
  std::size_t pages = 0;
  if (tree_pages) {
    pages = *tree_pages;
  } else if (!doc->is_linearized()) {
    pages = static_cast<std::size_t>(std::max(doc->pages(), 0));
  }

  ExtractedText out;
  bool any_text = false;
  for (std::size_t n = 0; n < pages; ++n) {
    out.marks.push_back(SectionMark{"page " + std::to_string(n + 1), out.text.size()});
    // A page that cannot be rendered stays empty; the pages after it are still read.
    std::unique_ptr<poppler::page> page(doc->create_page(static_cast<int>(n)));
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

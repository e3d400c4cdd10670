#include "doc-extract/docx.hpp"

#include <algorithm>

#include "doc-extract/office_xml.hpp"
#include "doc-extract/package.hpp"
#include "doc-extract/tabular.hpp"
#include "doc-extract/text.hpp"
#include "office_number.hpp"

namespace bv::doc_extract {

namespace {

// Whether the text holds a character that is neither white space nor a
// table marker.
bool holds_visible_text(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto byte = static_cast<unsigned char>(s[i]);
    if (byte < 0x80) {
      if (!(byte >= 0x01 && byte <= 0x04) && !is_white_space(byte)) return true;
      ++i;
      continue;
    }
    const Utf8Char c = decode_utf8(s, i);
    if (!is_white_space(c.cp)) return true;
    i += c.len;
  }
  return false;
}

// Builds the marked text of the body as the paragraphs arrive.
class DocxBody final : public OfficeParagraphSink {
 public:
  void paragraph(const OfficeParagraph& p) override {
    const std::optional<std::uint32_t> level = p.style ? docx_heading_level(*p.style) : std::nullopt;
    std::string_view title;
    if (level) {
      title = trim_white_space(p.text);
      marks.push_back(SectionMark{mark_label("heading: ", title, ""), raw.size()});
    }
    if (!has_text) has_text = holds_visible_text(p.text);
    if (level && !title.empty()) {
      raw.append(*level, '#');
      raw += ' ';
    }
    raw += p.text;
    raw += '\n';
  }

  std::string raw;
  std::vector<SectionMark> marks;
  bool has_text = false;
};

}  // namespace

std::optional<std::uint32_t> docx_heading_level(std::string_view style) {
  const std::string lower = ascii_lower(style);
  if (lower == "title" || lower == "heading") return 1;
  if (!lower.starts_with("heading")) return std::nullopt;
  const std::optional<std::uint64_t> n = parse_plus_decimal(std::string_view(lower).substr(7));
  if (!n) return std::nullopt;
  return *n == 0 ? 1 : static_cast<std::uint32_t>(std::min<std::uint64_t>(*n, 6));
}

ExtractResult extract_docx(std::span<const std::uint8_t> bytes) {
  std::expected<Package, ExtractError> package = Package::open(bytes);
  if (!package) return std::unexpected(std::move(package.error()));
  PackageBudget budget;
  std::expected<std::string, ExtractError> main = package->read_required(kDocxMainPart, budget);
  if (!main) return std::unexpected(std::move(main.error()));
  DocxBody body;
  if (auto read = read_office_xml(*main, body); !read) return std::unexpected(std::move(read.error()));
  std::string().swap(*main);  // the part is not needed while the tables are laid out
  if (!body.has_text) return std::unexpected(ExtractError::no_text_layer());
  lay_out_tables(body.raw, body.marks);
  // A heading in a table shares its place with the table's other marks.
  ExtractedText out{std::move(body.raw), std::move(body.marks)};
  fit_labels(out);
  return out;
}

}  // namespace bv::doc_extract

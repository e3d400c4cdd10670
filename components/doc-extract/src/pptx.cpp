#include "doc-extract/pptx.hpp"

#include <algorithm>

#include "doc-extract/package.hpp"
#include "doc-extract/tabular.hpp"
#include "doc-extract/text.hpp"
#include "office_number.hpp"

namespace bv::doc_extract {

namespace {

constexpr std::string_view kSlidePrefix = "ppt/slides/slide";
constexpr std::string_view kPartSuffix = ".xml";

void append_slide_paragraph(std::string& out, const OfficeParagraph& p) {
  if (p.style && *p.style == "Title" && !is_blank(p.text)) out += "# ";
  out += p.text;
  out += '\n';
}

std::string lay_out_slide(std::string_view raw) {
  std::vector<std::uint64_t> no_offsets;
  return TextBuilder::push_block(raw, no_offsets);
}

class SlideText final : public OfficeParagraphSink {
 public:
  void paragraph(const OfficeParagraph& p) override { append_slide_paragraph(raw, p); }
  std::string raw;
};

std::expected<std::string, ExtractError> render_part(std::string_view xml) {
  SlideText slide;
  if (auto read = read_office_xml(xml, slide); !read) return std::unexpected(std::move(read.error()));
  return lay_out_slide(slide.raw);
}

void append_section(ExtractedText& out, std::string label, std::string_view text) {
  out.marks.push_back(SectionMark{std::move(label), out.text.size()});
  out.text += text;
  if (text.empty() || text.back() != '\n') out.text += '\n';
}

}  // namespace

std::vector<std::uint64_t> slide_numbers(const std::vector<std::string>& part_names) {
  std::vector<std::uint64_t> numbers;
  for (const std::string& name : part_names) {
    if (name.size() <= kSlidePrefix.size() + kPartSuffix.size() || !name.starts_with(kSlidePrefix) ||
        !name.ends_with(kPartSuffix)) {
      continue;
    }
    const std::string_view middle = std::string_view(name).substr(
        kSlidePrefix.size(), name.size() - kSlidePrefix.size() - kPartSuffix.size());
    if (const std::optional<std::uint64_t> n = parse_plus_decimal(middle)) numbers.push_back(*n);
  }
  return numbers;
}

std::string render_slide_paragraphs(const std::vector<OfficeParagraph>& paragraphs) {
  std::string raw;
  for (const OfficeParagraph& p : paragraphs) append_slide_paragraph(raw, p);
  return lay_out_slide(raw);
}

ExtractResult extract_pptx(std::span<const std::uint8_t> bytes) {
  std::expected<Package, ExtractError> package = Package::open(bytes);
  if (!package) return std::unexpected(std::move(package.error()));
  std::expected<std::vector<std::string>, ExtractError> names = package->part_names();
  if (!names) return std::unexpected(std::move(names.error()));
  std::vector<std::uint64_t> numbers = slide_numbers(*names);
  std::vector<std::string>().swap(*names);
  if (numbers.empty()) return std::unexpected(ExtractError::parse("no slides found in the package"));
  std::stable_sort(numbers.begin(), numbers.end());

  ExtractedText out;
  PackageBudget budget;
  bool has_text = false;
  for (const std::uint64_t n : numbers) {
    const std::string number = std::to_string(n);
    std::expected<std::string, ExtractError> slide =
        package->read_required(std::string(kSlidePrefix) + number + std::string(kPartSuffix), budget);
    if (!slide) return std::unexpected(std::move(slide.error()));
    std::expected<std::string, ExtractError> text = render_part(*slide);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!is_blank(*text)) has_text = true;
    append_section(out, "slide " + number, *text);

    std::expected<std::optional<std::string>, ExtractError> notes =
        package->read("ppt/notesSlides/notesSlide" + number + std::string(kPartSuffix), budget);
    if (!notes) return std::unexpected(std::move(notes.error()));
    if (!*notes) continue;
    std::expected<std::string, ExtractError> notes_text = render_part(**notes);
    if (!notes_text) return std::unexpected(std::move(notes_text.error()));
    if (is_blank(*notes_text)) continue;
    append_section(out, "slide " + number + " notes", *notes_text);
    has_text = true;
  }
  if (!has_text) return std::unexpected(ExtractError::no_text_layer());
  return out;
}

}  // namespace bv::doc_extract

/*
 * Turns the XML events of office markup into a flat run of paragraphs, each handed to a sink when
 * its element ends. Table structure goes through the same sink as paragraphs holding a single
 * marker character, so cell text and row or cell bounds arrive in reading order. One reader object
 * keeps the state between events: the stack of open paragraphs, the title and text flags, and the
 * table depth. The collecting form at the end is the same pass with a sink that stores what it
 * gets.
 */
#include "doc-extract/office_xml.hpp"

#include <cstdint>

#include "doc-extract/tabular.hpp"
#include "office_number.hpp"

namespace bv::doc_extract {

namespace {

class OfficeRunReader {
 public:
  explicit OfficeRunReader(OfficeParagraphSink& sink) : sink_(sink) {}

  // An empty element gets no matching end() call, so branches that open something (text,
  // paragraph, table, row) must not do so when `empty` is set, or the state would never be closed.
  void start(const XmlEvent& e, bool empty) {
    const std::string_view name = e.local_name();
    if (name == "t") {
      if (!empty) in_text_ = true;
    } else if (name == "p") {
      if (empty) {
        sink_.paragraph(OfficeParagraph{{}, paragraph_style()});
      } else {
        // A paragraph inside a paragraph (a Word text box) is read as a
        // paragraph of its own; the outer one goes on after it ends.
        open_.push_back(OfficeParagraph{{}, paragraph_style()});
      }
    } else if (name == "pStyle") {
      if (!open_.empty()) open_.back().style = xml_attribute(e, "val");
    } else if (name == "tab" || name == "br") {
      if (empty && !open_.empty()) open_.back().text += name == "tab" ? '\t' : '\n';
    } else if (name == "sp") {
      // Clears the flag at each new shape, so a title placeholder marks only the paragraphs that
      // follow it in its own shape.
      if (!empty) in_title_ = false;
    } else if (name == "ph") {
      const std::optional<std::string> type = xml_attribute(e, "type");
      in_title_ = type && (*type == "title" || *type == "ctrTitle");
    } else if (name == "tbl") {
      if (empty) return;
      // Only an outermost table resets the row state. Nested tables just change the depth, so
      // their rows and cells send no markers and their paragraphs fall into the outer cell.
      if (depth_ == 0) {
        row_index_ = 0;
        first_row_ = false;
      }
      ++depth_;
    } else if (depth_ == 1) {
      table_start(e, name, empty);
    }
  }

  void end(const XmlEvent& e) {
    const std::string_view name = e.local_name();
    if (name == "t") {
      in_text_ = false;
    } else if (name == "p") {
      if (open_.empty()) return;
      // With nesting, the inner paragraph is sent first: outer text "A" around an inner "B"
      // reaches the sink as "B", then "A".
      sink_.paragraph(open_.back());
      open_.pop_back();
    } else if (name == "sp") {
      in_title_ = false;
    } else if (name == "tbl") {
      if (depth_ > 0) --depth_;
    } else if (depth_ == 1 && name == "tc") {
      marker(CELL_END);
    } else if (depth_ == 1 && name == "tr") {
      marker(ROW_END);
    }
  }

  // Text outside a "t" element, such as the whitespace between tags, is dropped.
  void text(std::string_view s) {
    if (in_text_ && !open_.empty()) open_.back().text += s;
  }

  void reference(std::string_view name) {
    if (!in_text_ || open_.empty()) return;
    if (const std::optional<std::string> text = xml_escape_text(name)) open_.back().text += *text;
  }

 private:
  void table_start(const XmlEvent& e, std::string_view name, bool empty) {
    if (name == "tblPr" || name == "tblLook") {
      // Once set, the flag holds for the rest of the outermost table, so a later element without
      // it can't clear it.
      first_row_ = first_row_ || office_first_row(e);
    } else if (name == "tr") {
      // An empty row would never get its ROW_END, so it sends nothing and isn't counted as the
      // first row.
      if (empty) return;
      marker(ROW_START);
      if (first_row_ && row_index_ == 0) marker(HEADER_ROW);
      ++row_index_;
    } else if (name == "tblHeader") {
      const std::optional<std::string> val = xml_attribute(e, "val");
      // A missing "val" means on; only a value that isn't a true form switches it off.
      if (!val || is_on_value(*val)) marker(HEADER_ROW);
    }
  }

  std::optional<std::string> paragraph_style() const {
    return in_title_ ? std::optional<std::string>("Title") : std::nullopt;
  }

  void marker(char m) { sink_.paragraph(OfficeParagraph{std::string(1, m), std::nullopt}); }

  OfficeParagraphSink& sink_;
  // Innermost paragraph last; text, tabs and styles go to back().
  std::vector<OfficeParagraph> open_;
  bool in_title_ = false;
  bool in_text_ = false;
  std::uint64_t depth_ = 0;
  std::uint64_t row_index_ = 0;
  bool first_row_ = false;
};

class CollectParagraphs final : public OfficeParagraphSink {
 public:
  void paragraph(const OfficeParagraph& p) override { list.push_back(p); }
  std::vector<OfficeParagraph> list;
};

}  // namespace

// A "firstRow" attribute decides alone. Otherwise "val" is read as a hex mask: "04A0" has bit
// 0x0020 set and gives true, "0480" gives false, as does a value that won't parse or exceeds 32
// bits.
bool office_first_row(const XmlEvent& element) {
  if (const std::optional<std::string> first = xml_attribute(element, "firstRow")) return is_on_value(*first);
  if (const std::optional<std::string> val = xml_attribute(element, "val")) {
    const std::optional<std::uint64_t> bits = parse_plus_number(*val, 16, UINT32_MAX);
    return bits && (*bits & 0x0020) != 0;
  }
  return false;
}

// Paragraphs go out while the XML is still being read, so on an error the sink may already hold
// the ones before it.
std::expected<void, ExtractError> read_office_xml(std::string_view xml, OfficeParagraphSink& sink) {
  XmlReader reader(xml);
  OfficeRunReader runs(sink);
  while (true) {
    std::expected<XmlEvent, std::string> e = reader.next();
    if (!e) return std::unexpected(ExtractError::parse(std::move(e.error())));
    switch (e->kind) {
      case XmlEventKind::Start:
        runs.start(*e, false);
        break;
      case XmlEventKind::Empty:
        runs.start(*e, true);
        break;
      case XmlEventKind::End:
        runs.end(*e);
        break;
      case XmlEventKind::Text:
        runs.text(e->text);
        break;
      case XmlEventKind::Reference:
        runs.reference(e->name);
        break;
      case XmlEventKind::EndOfDocument:
        return {};
      default:
        break;
    }
  }
}

std::expected<std::vector<OfficeParagraph>, ExtractError> read_office_xml_runs(std::string_view xml) {
  CollectParagraphs collect;
  if (auto r = read_office_xml(xml, collect); !r) return std::unexpected(std::move(r.error()));
  // The move is needed because a member of a local isn't moved by a plain return; the list would
  // be copied.
  return std::move(collect.list);
}

}  // namespace bv::doc_extract

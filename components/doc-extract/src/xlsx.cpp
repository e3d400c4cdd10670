#include "doc-extract/xlsx.hpp"

#include <algorithm>

#include "doc-extract/package.hpp"
#include "doc-extract/tabular.hpp"
#include "doc-extract/text.hpp"
#include "doc-extract/xml_reader.hpp"
#include "office_number.hpp"

namespace bv::doc_extract {

namespace {

using Relationships = std::map<std::string, std::string, std::less<>>;

constexpr std::string_view kSharedStringsPart = "xl/sharedStrings.xml";
constexpr std::string_view kWorkbookPart = "xl/workbook.xml";
constexpr std::string_view kRelationshipsPart = "xl/_rels/workbook.xml.rels";

ExtractError too_large(std::uint64_t bytes) { return ExtractError::too_large(bytes, kXlsxTextLimit); }

// Walks every event of a part, handing each to on_event; the first error of
// the reader or of on_event ends the walk.
template <typename OnEvent>
std::expected<void, ExtractError> walk_events(std::string_view xml, OnEvent&& on_event) {
  XmlReader reader(xml);
  while (true) {
    std::expected<XmlEvent, std::string> e = reader.next();
    if (!e) return std::unexpected(ExtractError::parse(std::move(e.error())));
    if (e->kind == XmlEventKind::EndOfDocument) return {};
    if (auto handled = on_event(*e); !handled) return handled;
  }
}

bool is_start(const XmlEvent& e) { return e.kind == XmlEventKind::Start; }
bool is_start_or_empty(const XmlEvent& e) { return e.kind == XmlEventKind::Start || e.kind == XmlEventKind::Empty; }
bool is_end(const XmlEvent& e) { return e.kind == XmlEventKind::End; }

void append_reference(std::string& out, std::string_view name) {
  if (const std::optional<std::string> text = xml_escape_text(name)) out += *text;
}

std::expected<std::vector<std::string>, ExtractError> read_shared_strings(std::string_view xml) {
  std::vector<std::string> table;
  std::string current;
  bool in_item = false, in_text = false;
  auto walked = walk_events(xml, [&](const XmlEvent& e) -> std::expected<void, ExtractError> {
    const bool element = is_start_or_empty(e) || is_end(e);
    const std::string_view name = element ? e.local_name() : std::string_view{};
    if (name == "si") {
      if (e.kind == XmlEventKind::Empty) {
        table.emplace_back();
      } else if (is_start(e)) {
        current.clear();
        in_item = true;
      } else if (in_item) {
        table.push_back(std::move(current));
        current.clear();
        in_item = false;
      } else {
        in_item = false;
      }
    } else if (name == "t" && e.kind != XmlEventKind::Empty) {
      in_text = is_start(e);
    } else if (in_text && in_item && e.kind == XmlEventKind::Text) {
      current += e.text;
    } else if (in_text && in_item && e.kind == XmlEventKind::Reference) {
      append_reference(current, e.name);
    }
    return {};
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return table;
}

struct SheetEntry {
  std::string name;
  std::string id;
};

std::expected<std::vector<SheetEntry>, ExtractError> read_workbook_sheets(std::string_view xml) {
  std::vector<SheetEntry> sheets;
  auto walked = walk_events(xml, [&](const XmlEvent& e) -> std::expected<void, ExtractError> {
    if (!is_start_or_empty(e) || e.local_name() != "sheet") return {};
    std::optional<std::string> id = xml_attribute(e, "id");
    if (!id || id->empty()) return {};
    sheets.push_back(SheetEntry{xml_attribute(e, "name").value_or(""), std::move(*id)});
    return {};
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return sheets;
}

// A part read and parsed; an optional part that is absent gives an empty T.
template <typename T, typename Parse>
std::expected<T, ExtractError> read_parsed_part(const Package& package, std::string_view name, bool required,
                                                PackageBudget& budget, Parse&& parse) {
  if (required) {
    std::expected<std::string, ExtractError> part = read_required_part(package, name, budget);
    if (!part) return std::unexpected(std::move(part.error()));
    return parse(*part);
  }
  std::expected<std::optional<std::string>, ExtractError> part = package.read(name, budget);
  if (!part) return std::unexpected(std::move(part.error()));
  if (!*part) return T{};
  return parse(**part);
}

// The rows of one sheet part. Rows without cells are kept only while one of
// them could still be the header (the lowest number comes first after the
// sort), so a sheet of empty row elements costs nothing per row.
class SheetReader {
 public:
  SheetReader(const std::vector<std::string>& shared, std::uint64_t& value_bytes)
      : shared_(shared), value_bytes_(value_bytes) {}

  std::expected<void, ExtractError> on_event(const XmlEvent& e) {
    const std::string_view name = e.local_name();
    switch (e.kind) {
      case XmlEventKind::Start:
        if (name == "row") {
          number_ = row_number(e);
          cells_.clear();
          in_row_ = true;
        } else if (name == "c" && in_row_) {
          column_ = cell_reference_column(e);
          type_ = xml_attribute(e, "t").value_or("");
          cell_text_.clear();
        } else if (name == "v" || name == "t") {
          in_value_ = true;
        }
        break;
      case XmlEventKind::Empty:
        if (name == "row") {
          const std::uint64_t number = row_number(e);
          keep_empty_row(number);
          next_number_ = after(number);
        }
        break;
      case XmlEventKind::End:
        if (name == "row") {
          if (!in_row_) break;
          if (cells_.empty()) {
            keep_empty_row(number_);
          } else {
            rows_.push_back(SheetRow{number_, std::move(cells_)});
            cells_.clear();
          }
          next_number_ = after(number_);
          in_row_ = false;
        } else if (name == "c") {
          if (in_row_ && column_) return finish_cell();
        } else if (name == "v" || name == "t") {
          in_value_ = false;
        }
        break;
      case XmlEventKind::Text:
        if (in_value_) cell_text_ += e.text;
        break;
      case XmlEventKind::Reference:
        if (in_value_) append_reference(cell_text_, e.name);
        break;
      default:
        break;
    }
    return {};
  }

  // The rows in document order, with the lowest-numbered empty row, if any,
  // back in its place.
  std::vector<SheetRow> take_rows() {
    if (empty_row_) rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(empty_row_at_), SheetRow{*empty_row_, {}});
    return std::move(rows_);
  }

 private:
  static std::uint64_t after(std::uint64_t number) { return number == UINT64_MAX ? number : number + 1; }

  std::uint64_t row_number(const XmlEvent& e) const {
    const std::optional<std::string> r = xml_attribute(e, "r");
    const std::optional<std::uint64_t> n = r ? parse_plus_decimal(*r) : std::nullopt;
    return n.value_or(next_number_);
  }

  static std::optional<std::uint32_t> cell_reference_column(const XmlEvent& e) {
    const std::optional<std::string> r = xml_attribute(e, "r");
    return r ? cell_column_index(*r) : std::nullopt;
  }

  void keep_empty_row(std::uint64_t number) {
    if (empty_row_ && *empty_row_ <= number) return;
    empty_row_ = number;
    empty_row_at_ = rows_.size();
  }

  std::expected<void, ExtractError> finish_cell() {
    const std::string_view trimmed = trim_white_space(cell_text_);
    std::string value;
    if (type_ == "s") {
      const std::optional<std::uint64_t> index = parse_plus_decimal(trimmed);
      if (index && *index < shared_.size()) value = shared_[*index];
    } else if (type_ == "b") {
      value = trimmed == "1" ? "TRUE" : "FALSE";
    } else {
      value = trimmed;
    }
    cell_text_.clear();
    if (value.empty()) return {};
    value_bytes_ += value.size();
    if (value_bytes_ > kXlsxTextLimit) return std::unexpected(too_large(value_bytes_));
    cells_.push_back(SheetCell{*column_, std::move(value)});
    return {};
  }

  const std::vector<std::string>& shared_;
  std::uint64_t& value_bytes_;
  std::vector<SheetRow> rows_;
  std::optional<std::uint64_t> empty_row_;
  std::size_t empty_row_at_ = 0;
  std::uint64_t next_number_ = 1;
  std::uint64_t number_ = 0;
  std::vector<SheetCell> cells_;
  bool in_row_ = false;
  bool in_value_ = false;
  std::optional<std::uint32_t> column_;
  std::string type_;
  std::string cell_text_;
};

// Cells in column order, the last of each column kept.
void place_by_column(std::vector<SheetCell>& cells) {
  std::stable_sort(cells.begin(), cells.end(),
                   [](const SheetCell& a, const SheetCell& b) { return a.column < b.column; });
  std::size_t kept = 0;
  for (std::size_t k = 0; k < cells.size(); ++k) {
    if (kept > 0 && cells[kept - 1].column == cells[k].column) {
      cells[kept - 1] = std::move(cells[k]);
    } else {
      if (kept != k) cells[kept] = std::move(cells[k]);
      ++kept;
    }
  }
  cells.resize(kept);
}

}  // namespace

std::string_view cell_column_letters(std::string_view reference) {
  std::size_t n = 0;
  while (n < reference.size() && ((reference[n] >= 'A' && reference[n] <= 'Z') ||
                                  (reference[n] >= 'a' && reference[n] <= 'z'))) {
    ++n;
  }
  return reference.substr(0, n);
}

std::optional<std::uint32_t> cell_column_index(std::string_view reference) {
  const std::string_view letters = cell_column_letters(reference);
  if (letters.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char ch : letters) {
    const char upper = ch >= 'a' ? static_cast<char>(ch - 'a' + 'A') : ch;
    n = n * 26 + static_cast<std::uint64_t>(upper - 'A' + 1);
    if (n > kXlsxMaxColumns) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n - 1);
}

std::expected<Relationships, ExtractError> xlsx_relationships(std::string_view xml) {
  Relationships map;
  auto walked = walk_events(xml, [&](const XmlEvent& e) -> std::expected<void, ExtractError> {
    if (!is_start_or_empty(e) || e.local_name() != "Relationship") return {};
    std::optional<std::string> id = xml_attribute(e, "Id");
    std::optional<std::string> target = xml_attribute(e, "Target");
    if (id && target) map.insert_or_assign(std::move(*id), std::move(*target));
    return {};
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return map;
}

ExtractResult render_sheet_records(std::string_view label, std::vector<SheetCell> header, std::vector<SheetRow> rows) {
  place_by_column(header);
  ExtractedText out;
  for (SheetRow& row : rows) {
    place_by_column(row.cells);
    const std::size_t start = out.text.size();
    bool wrote = false;
    auto name = header.cbegin();
    for (const SheetCell& cell : row.cells) {
      const std::string_view value = trim_white_space(cell.value);
      if (value.empty()) continue;
      while (name != header.cend() && name->column < cell.column) ++name;
      if (name != header.cend() && name->column == cell.column && !name->value.empty()) {
        out.text += name->value;
      } else {
        out.text += column_letters(cell.column);
      }
      out.text += ": ";
      out.text += value;
      if (out.text.size() > kXlsxTextLimit - 1) return std::unexpected(too_large(out.text.size() + 1));
      out.text += '\n';
      wrote = true;
    }
    if (wrote) {
      out.text += '\n';
      // The sheet's name is cut, the row's number kept.
      out.marks.push_back(SectionMark{
          mark_label("", label, ", row " + std::to_string(row.number), label_allowance(out.text.size() - start)),
          start});
    }
  }
  return out;
}

ExtractResult extract_xlsx(std::span<const std::uint8_t> bytes) {
  std::expected<Package, ExtractError> package = Package::open(bytes);
  if (!package) return std::unexpected(std::move(package.error()));
  PackageBudget budget;

  auto shared = read_parsed_part<std::vector<std::string>>(*package, kSharedStringsPart, false, budget,
                                                            read_shared_strings);
  if (!shared) return std::unexpected(std::move(shared.error()));
  auto sheets = read_parsed_part<std::vector<SheetEntry>>(*package, kWorkbookPart, true, budget, read_workbook_sheets);
  if (!sheets) return std::unexpected(std::move(sheets.error()));
  auto relationships = read_parsed_part<Relationships>(*package, kRelationshipsPart, false, budget,
                                                       [](std::string_view xml) { return xlsx_relationships(xml); });
  if (!relationships) return std::unexpected(std::move(relationships.error()));
  if (sheets->empty()) return std::unexpected(ExtractError::parse("workbook has no sheets"));

  ExtractedText out;
  std::uint64_t value_bytes = 0;
  for (const SheetEntry& sheet : *sheets) {
    const auto target = relationships->find(sheet.id);
    if (target == relationships->end()) {
      return std::unexpected(ExtractError::parse("sheet '" + sheet.name + "' has no matching worksheet part"));
    }
    const std::string& path = target->second;
    const std::string part_name = path.starts_with('/') ? path.substr(1) : "xl/" + path;
    std::expected<std::string, ExtractError> part = read_required_part(*package, part_name, budget);
    if (!part) return std::unexpected(std::move(part.error()));

    SheetReader reader(*shared, value_bytes);
    auto walked = walk_events(*part, [&](const XmlEvent& e) { return reader.on_event(e); });
    if (!walked) return std::unexpected(std::move(walked.error()));
    std::string().swap(*part);
    std::vector<SheetRow> rows = reader.take_rows();
    if (rows.empty()) continue;
    std::stable_sort(rows.begin(), rows.end(),
                     [](const SheetRow& a, const SheetRow& b) { return a.number < b.number; });
    std::vector<SheetCell> header = std::move(rows.front().cells);
    rows.erase(rows.begin());

    ExtractResult text = render_sheet_records("sheet " + sheet.name, std::move(header), std::move(rows));
    if (!text) return text;
    const std::uint64_t total = out.text.size() + text->text.size();
    if (total > kXlsxTextLimit) return std::unexpected(too_large(total));
    for (SectionMark& m : text->marks) {
      m.offset += out.text.size();
      out.marks.push_back(std::move(m));
    }
    out.text += text->text;
  }
  if (is_blank(out.text)) return std::unexpected(ExtractError::no_text_layer());
  return out;
}

}  // namespace bv::doc_extract

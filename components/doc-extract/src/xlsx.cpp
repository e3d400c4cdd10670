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

// The shared strings in one buffer, each item by where it ends: a table of
// millions of empty items costs four bytes an item, not a string each. The
// package budget keeps the buffer under 4 GiB.
class SharedStrings {
 public:
  std::size_t size() const { return ends_.size(); }
  std::string_view operator[](std::size_t k) const {
    const std::uint32_t from = k == 0 ? 0 : ends_[k - 1];
    return std::string_view(text_).substr(from, ends_[k] - from);
  }
  void push_back(std::string_view item) {
    text_ += item;
    ends_.push_back(static_cast<std::uint32_t>(text_.size()));
  }

 private:
  std::string text_;
  std::vector<std::uint32_t> ends_;
};

std::expected<SharedStrings, ExtractError> read_shared_strings(std::string_view xml) {
  SharedStrings table;
  std::string current;
  bool in_item = false, in_text = false;
  auto walked = walk_events(xml, [&](const XmlEvent& e) -> std::expected<void, ExtractError> {
    const bool element = is_start_or_empty(e) || is_end(e);
    const std::string_view name = element ? e.local_name() : std::string_view{};
    if (name == "si") {
      if (e.kind == XmlEventKind::Empty) {
        table.push_back({});
      } else if (is_start(e)) {
        current.clear();
        in_item = true;
      } else if (in_item) {
        table.push_back(current);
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

// The rows of one sheet part, in one buffer of values with a small record a
// cell and a row, so a sheet of millions of small cells costs little more
// than the values its text repeats. A row's cells are placed by column as it
// ends (and while it grows past the columns a row can have), so cells that
// name one column again cost nothing once replaced. Rows without cells are
// kept only while one of them could still be the header (the lowest number
// comes first after the sort), so a sheet of empty row elements costs nothing
// per row.
class SheetStore {
 public:
  // A value of the open row; a cell of the same column as the one before it
  // replaces it at once.
  void add(std::uint32_t column, std::string_view value) {
    if (cells_.size() > row_first_ && cells_.back().column == column) {
      values_.resize(cells_.size() - 1 == 0 ? 0 : cells_[cells_.size() - 2].end);
      cells_.pop_back();
    }
    values_ += value;
    cells_.push_back(Cell{column, static_cast<std::uint32_t>(values_.size())});
    if (cells_.size() - row_first_ > 2 * kXlsxMaxColumns) place_row_by_column();
  }

  // Ends the open row; false when it holds no cell (it is then not kept).
  bool end_row(std::uint64_t number) {
    place_row_by_column();
    const std::size_t first = row_first_;
    row_first_ = cells_.size();
    if (cells_.size() == first) return false;
    rows_.push_back(Row{number, static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(cells_.size() - first)});
    return true;
  }

  // Drops the open row's cells: a row that starts again inside one.
  void drop_open_row() {
    values_.resize(row_first_ == 0 ? 0 : cells_[row_first_ - 1].end);
    cells_.resize(row_first_);
  }

  std::size_t rows() const { return rows_.size(); }
  void insert_empty_row(std::size_t at, std::uint64_t number) {
    rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(at), Row{number, 0, 0});
  }
  void sort_rows() {
    std::stable_sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) { return a.number < b.number; });
  }

  // The records of the rows after the first, which names the columns.
  ExtractResult render(std::string_view label) const {
    if (rows_.empty()) return ExtractedText{};
    const Row& header = rows_.front();
    ExtractedText out;
    for (std::size_t r = 1; r < rows_.size(); ++r) {
      const Row& row = rows_[r];
      const std::size_t start = out.text.size();
      bool wrote = false;
      std::size_t name = header.first;
      const std::size_t names_end = header.first + header.count;
      for (std::size_t k = row.first; k < row.first + row.count; ++k) {
        const std::string_view value = trim_white_space(value_of(k));
        if (value.empty()) continue;
        const std::uint32_t column = cells_[k].column;
        while (name < names_end && cells_[name].column < column) ++name;
        const std::string_view column_name =
            name < names_end && cells_[name].column == column ? value_of(name) : std::string_view{};
        if (!column_name.empty()) {
          out.text += column_name;
        } else {
          out.text += column_letters(column);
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

 private:
  struct Cell {
    std::uint32_t column;
    std::uint32_t end;  // in values_, where the one before it ended
  };
  struct Row {
    std::uint64_t number;
    std::uint32_t first;  // in cells_
    std::uint32_t count;
  };

  std::string_view value_of(std::size_t k) const {
    const std::uint32_t from = k == 0 ? 0 : cells_[k - 1].end;
    return std::string_view(values_).substr(from, cells_[k].end - from);
  }

  // The open row's cells in column order, the last of each column kept, with
  // their values moved along.
  void place_row_by_column() {
    const std::size_t n = cells_.size() - row_first_;
    if (n < 2) return;
    std::vector<std::size_t> order(n);
    for (std::size_t k = 0; k < n; ++k) order[k] = row_first_ + k;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return cells_[a].column < cells_[b].column; });
    const std::size_t values_from = row_first_ == 0 ? 0 : cells_[row_first_ - 1].end;
    std::string values;
    std::vector<Cell> cells;
    for (std::size_t k = 0; k < n; ++k) {
      if (k + 1 < n && cells_[order[k + 1]].column == cells_[order[k]].column) continue;
      values += value_of(order[k]);
      cells.push_back(Cell{cells_[order[k]].column, static_cast<std::uint32_t>(values_from + values.size())});
    }
    values_.resize(values_from);
    values_ += values;
    cells_.resize(row_first_);
    cells_.insert(cells_.end(), cells.begin(), cells.end());
  }

  std::string values_;
  std::vector<Cell> cells_;
  std::vector<Row> rows_;
  std::size_t row_first_ = 0;
};

class SheetReader {
 public:
  SheetReader(const SharedStrings& shared, std::uint64_t& value_bytes) : shared_(shared), value_bytes_(value_bytes) {}

  std::expected<void, ExtractError> on_event(const XmlEvent& e) {
    const std::string_view name = e.local_name();
    switch (e.kind) {
      case XmlEventKind::Start:
        if (name == "row") {
          number_ = row_number(e);
          store_.drop_open_row();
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
          if (!store_.end_row(number_)) keep_empty_row(number_);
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

  // The rows in order of their numbers, with the lowest-numbered empty row,
  // if any, back in its place.
  const SheetStore& sorted_rows() {
    if (empty_row_) store_.insert_empty_row(empty_row_at_, *empty_row_);
    empty_row_.reset();
    store_.sort_rows();
    return store_;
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
    empty_row_at_ = store_.rows();
  }

  std::expected<void, ExtractError> finish_cell() {
    const std::string_view trimmed = trim_white_space(cell_text_);
    std::string_view value;
    if (type_ == "s") {
      const std::optional<std::uint64_t> index = parse_plus_decimal(trimmed);
      if (index && *index < shared_.size()) value = shared_[*index];
    } else if (type_ == "b") {
      value = trimmed == "1" ? "TRUE" : "FALSE";
    } else {
      value = trimmed;
    }
    if (!value.empty()) {
      value_bytes_ += value.size();
      if (value_bytes_ > kXlsxTextLimit) return std::unexpected(too_large(value_bytes_));
      store_.add(*column_, value);
    }
    cell_text_.clear();
    return {};
  }

  const SharedStrings& shared_;
  std::uint64_t& value_bytes_;
  SheetStore store_;
  std::optional<std::uint64_t> empty_row_;
  std::size_t empty_row_at_ = 0;
  std::uint64_t next_number_ = 1;
  std::uint64_t number_ = 0;
  bool in_row_ = false;
  bool in_value_ = false;
  std::optional<std::uint32_t> column_;
  std::string type_;
  std::string cell_text_;
};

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
  SheetStore store;
  for (const SheetCell& cell : header) store.add(cell.column, cell.value);
  if (!store.end_row(0)) store.insert_empty_row(0, 0);
  for (const SheetRow& row : rows) {
    for (const SheetCell& cell : row.cells) store.add(cell.column, cell.value);
    store.end_row(row.number);
  }
  return store.render(label);
}

ExtractResult extract_xlsx(std::span<const std::uint8_t> bytes) {
  std::expected<Package, ExtractError> package = Package::open(bytes);
  if (!package) return std::unexpected(std::move(package.error()));
  PackageBudget budget;

  auto shared = read_parsed_part<SharedStrings>(*package, kSharedStringsPart, false, budget,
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
    ExtractResult text = reader.sorted_rows().render("sheet " + sheet.name);
    if (!text) return text;
    const std::uint64_t total = out.text.size() + text->text.size();
    if (total > kXlsxTextLimit) return std::unexpected(too_large(total));
    if (out.text.empty() && out.marks.empty()) {
      out = std::move(*text);
      continue;
    }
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

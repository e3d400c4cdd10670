#include "doc-extract/tabular.hpp"

#include <algorithm>

#include "doc-extract/text.hpp"

namespace bv::doc_extract {

namespace {

constexpr char32_t kRowStart = 0x04;
constexpr char32_t kCellEnd = 0x01;
constexpr char32_t kRowEnd = 0x02;
constexpr char32_t kHeaderRow = 0x03;
// Where a run of ordinary characters ends, inside a row and outside one.
constexpr ByteSet kCellStops(std::string_view("\x01\x02\x03\x04\n", 5));
constexpr ByteSet kTextStops(std::string_view("\x01\x02\x03\x04", 4));

bool ends_with_white_space(const std::string& s) {
  return !s.empty() && is_white_space(decode_utf8_before(s, s.size()).cp);
}

// One row as the layout reads it: only the cells that hold anything, each
// with its column, their values in one buffer. A row of millions of empty
// cells costs nothing but its count.
struct Row {
  struct Cell {
    std::uint64_t column;
    std::size_t end;  // in values; a cell starts where the one before it ends
  };
  std::string values;
  std::vector<Cell> cells;
  std::uint64_t count = 0;  // cells, empty ones too, up to the last filled one at the row's end
  bool header = false;

  void clear() {
    values.clear();
    cells.clear();
    count = 0;
    header = false;
  }
  std::string_view value(std::size_t k) const {
    const std::size_t begin = k == 0 ? 0 : cells[k - 1].end;
    return std::string_view(values).substr(begin, cells[k].end - begin);
  }
  void add(std::string_view value) {
    if (!value.empty()) {
      values += value;
      cells.push_back(Cell{count, values.size()});
    }
    ++count;
  }
  // Ends the cell whose text was written to values past the last kept cell:
  // keeps it trimmed, or drops it when it holds nothing.
  void end_written_cell(bool keep_empty_column) {
    const std::size_t begin = cells.empty() ? 0 : cells.back().end;
    const std::string_view trimmed = trim_white_space(std::string_view(values).substr(begin));
    if (trimmed.empty()) {
      values.resize(begin);
      if (keep_empty_column) ++count;
      return;
    }
    const std::size_t from = static_cast<std::size_t>(trimmed.data() - values.data());
    const std::size_t size = trimmed.size();
    values.erase(begin, from - begin);
    values.resize(begin + size);
    cells.push_back(Cell{count++, values.size()});
  }
};

// Lays out one table's rows as they come. A table whose first row is a
// flagged header of two or more cells is written as records once a second row
// comes; any other table as lines. The header is the one row kept.
class TableLayout {
 public:
  explicit TableLayout(std::string& out) : out_(out) {}

  bool open() const { return mode_ != Mode::closed; }

  // False when the table's records have just reached the cap: out is back
  // where they began and the layout now writes lines, so the caller hands it
  // the table's rows again from the first.
  bool add(const Row& row) {
    switch (mode_) {
      case Mode::closed:
        if (!out_.empty()) {
          while (!(out_.size() >= 2 && out_[out_.size() - 1] == '\n' && out_[out_.size() - 2] == '\n')) out_ += '\n';
        }
        if (row.header && row.count >= 2) {
          header_.values = row.values;
          header_.cells = row.cells;
          header_.count = row.count;
          mode_ = Mode::header_only;
        } else {
          mode_ = Mode::lines;
          write_line(row);
        }
        return true;
      case Mode::header_only:
        mode_ = Mode::records;
        records_begin_ = out_.size();
        return write_records(row);
      case Mode::records:
        return write_records(row);
      case Mode::lines:
        write_line(row);
        return true;
    }
    return true;
  }

  void close() {
    if (mode_ == Mode::header_only) write_line(header_);
    mode_ = Mode::closed;
    header_.clear();
  }

 private:
  enum class Mode { closed, header_only, records, lines };

  void write_line(const Row& row) {
    bool wrote = false;
    for (std::size_t k = 0; k < row.cells.size(); ++k) {
      if (wrote) out_ += ' ';
      out_ += row.value(k);
      wrote = true;
    }
    if (wrote) out_ += "\n\n";
  }

  bool write_records(const Row& row) {
    bool wrote = false;
    std::size_t named = 0;  // header cells before this column
    for (std::size_t k = 0; k < row.cells.size(); ++k) {
      const std::string_view value = trim_white_space(row.value(k));
      if (value.empty()) continue;
      const std::uint64_t column = row.cells[k].column;
      while (named < header_.cells.size() && header_.cells[named].column < column) ++named;
      if (named < header_.cells.size() && header_.cells[named].column == column) {
        out_ += header_.value(named);
      } else {
        out_ += column_letters(column);
      }
      out_ += ": ";
      out_ += value;
      if (out_.size() - records_begin_ >= kTableTextLimit) {
        out_.resize(records_begin_);
        mode_ = Mode::lines;
        return false;
      }
      out_ += '\n';
      wrote = true;
    }
    if (wrote) out_ += '\n';
    return true;
  }

  std::string& out_;
  Mode mode_ = Mode::closed;
  Row header_;
  std::size_t records_begin_ = 0;
};

// Reads the row whose ROW_START is at p into row. Returns where the row ends
// (past its ROW_END, or the text's end when it has none: ended is false then
// and the text of its last cell, trimmed, is past the row's kept cells).
std::size_t read_row(std::string_view marked, std::size_t p, Row& row, bool& ended) {
  const std::size_t n = marked.size();
  row.clear();
  ended = false;
  while (p < n) {
    const Utf8Char c = decode_utf8(marked, p);
    if (c.cp > kRowStart && c.cp != U'\n') {
      const std::size_t q = kCellStops.find_in(marked, p);
      row.values.append(marked.substr(p, q - p));
      p = q;
      continue;
    }
    if (c.cp == kRowStart) {
      // A row left open is lost to the one that starts inside it.
      row.clear();
    } else if (c.cp == kCellEnd) {
      row.end_written_cell(true);
    } else if (c.cp == kRowEnd) {
      row.end_written_cell(false);
      ended = true;
      return p + c.len;
    } else if (c.cp == kHeaderRow) {
      row.header = true;
    } else if (c.cp == U'\n') {
      row.values += ' ';
    } else {
      row.values.append(marked.substr(p, c.len));
    }
    p += c.len;
  }
  return n;
}

}  // namespace

void lay_out_tables(std::string& text, std::vector<SectionMark>& marks) {
  std::vector<std::uint64_t> offsets;
  offsets.reserve(marks.size());
  for (const SectionMark& m : marks) offsets.push_back(m.offset);
  text = TextBuilder::push_block(text, offsets);
  for (std::size_t i = 0; i < marks.size(); ++i) marks[i].offset = offsets[i];
}

bool has_table_markers(std::string_view text) {
  return text.find_first_of(std::string_view("\x04\x01\x02", 3)) != std::string_view::npos;
}

std::string column_letters(std::uint64_t index) {
  std::string letters;
  // index + 1 cannot overflow the arithmetic below: work on index directly.
  std::uint64_t n = index;
  while (true) {
    letters += static_cast<char>('A' + n % 26);
    if (n < 26) break;
    n = n / 26 - 1;
  }
  std::reverse(letters.begin(), letters.end());
  return letters;
}

void render_table_text(std::string& out, std::vector<TableRow>& rows) {
  if (rows.empty()) return;
  TableLayout layout(out);
  Row row;
  const auto as_row = [&row](const TableRow& from) {
    row.clear();
    for (const std::string& cell : from.cells) row.add(cell);
    row.header = from.header;
  };
  for (std::size_t r = 0; r < rows.size(); ++r) {
    as_row(rows[r]);
    if (layout.add(row)) continue;
    for (std::size_t again = 0; again <= r; ++again) {
      as_row(rows[again]);
      layout.add(row);
    }
  }
  layout.close();
  rows.clear();
}

std::string TextBuilder::push_block(std::string_view marked, std::vector<std::uint64_t>& offsets) {
  std::string out;
  out.reserve(marked.size());
  TableLayout table(out);
  Row row;
  std::size_t table_first_row = 0;  // where the open table's first row starts in marked
  std::size_t table_start = 0;      // where its offsets land: before its separating blank line
  std::size_t next_offset = 0;
  const auto move_offsets_before = [&](std::size_t end, std::size_t to) {
    while (next_offset < offsets.size() && offsets[next_offset] < end) offsets[next_offset++] = to;
  };

  std::size_t p = 0;
  const std::size_t n = marked.size();
  while (p < n) {
    Utf8Char c = decode_utf8(marked, p);
    if (table.open() && c.cp != kRowStart) {
      if (is_white_space(c.cp)) {
        std::size_t q = p;
        Utf8Char after{0, 0};
        while (q < n) {
          after = decode_utf8(marked, q);
          if (!is_white_space(after.cp)) break;
          q += after.len;
        }
        if (q == n) {
          p = n;
          break;
        }
        p = q;
        c = after;
        if (c.cp != kRowStart) table.close();
      } else {
        table.close();
      }
    }
    const std::size_t here = table.open() ? table_start : out.size();
    move_offsets_before(p + 1, here);

    // A run of ordinary characters is copied at once; offsets inside it move
    // as they would one character at a time.
    if (c.cp > kRowStart && !table.open()) {
      const std::size_t q = kTextStops.find_in(marked, p);
      while (next_offset < offsets.size() && offsets[next_offset] < q) {
        std::uint64_t at = offsets[next_offset];
        while (at < q && !is_char_boundary(marked, at)) ++at;
        offsets[next_offset++] = out.size() + (at - p);
      }
      out.append(marked.substr(p, q - p));
      p = q;
      continue;
    }

    if (c.cp == kRowStart) {
      bool ended = false;
      const std::size_t q = read_row(marked, p, row, ended);
      move_offsets_before(q, here);
      if (!ended) {
        // The text ends inside the row: only its last cell's text is kept.
        table.close();
        const std::string_view tail = trim_white_space(std::string_view(row.values).substr(
            row.cells.empty() ? 0 : row.cells.back().end));
        if (!tail.empty()) {
          out += tail;
          out += '\n';
        }
        p = n;
        break;
      }
      if (!row.cells.empty()) {
        if (!table.open()) {
          table_first_row = p;
          table_start = out.size();
        }
        if (!table.add(row)) {
          // Only white space and rows lie between the table's rows.
          for (std::size_t at = table_first_row; at < q;) {
            const Utf8Char d = decode_utf8(marked, at);
            if (d.cp != kRowStart) {
              at += d.len;
              continue;
            }
            bool again_ended = false;
            at = read_row(marked, at, row, again_ended);
            if (again_ended && !row.cells.empty()) table.add(row);
          }
        }
      }
      p = q;
      continue;
    }

    if (c.cp == kCellEnd) {
      if (!out.empty() && !ends_with_white_space(out)) out += ' ';
    } else if (c.cp == kRowEnd) {
      if (!out.empty() && out.back() != '\n') out += '\n';
    } else if (c.cp != kHeaderRow) {
      out += marked.substr(p, c.len);
    }
    p += c.len;
  }

  table.close();
  while (next_offset < offsets.size()) offsets[next_offset++] = out.size();
  return out;
}

}  // namespace bv::doc_extract

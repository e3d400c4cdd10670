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

// The record layout, or false when it reaches the limit (the caller then
// writes the line layout instead).
bool render_records(std::string& out, const std::vector<TableRow>& rows) {
  const std::vector<std::string>& header = rows.front().cells;
  std::string buf;
  for (std::size_t r = 1; r < rows.size(); ++r) {
    bool wrote = false;
    const std::vector<std::string>& cells = rows[r].cells;
    for (std::size_t k = 0; k < cells.size(); ++k) {
      const std::string_view value = trim_white_space(cells[k]);
      if (value.empty()) continue;
      if (k < header.size() && !header[k].empty()) {
        buf += header[k];
      } else {
        buf += column_letters(k);
      }
      buf += ": ";
      buf += value;
      if (buf.size() >= kTableTextLimit) return false;
      buf += '\n';
      wrote = true;
    }
    if (wrote) buf += '\n';
  }
  out += buf;
  return true;
}

void render_lines(std::string& out, const std::vector<TableRow>& rows) {
  for (const TableRow& row : rows) {
    std::string line;
    for (const std::string& cell : row.cells) {
      if (cell.empty()) continue;
      if (!line.empty()) line += ' ';
      line += cell;
    }
    if (line.empty()) continue;
    out += line;
    out += "\n\n";
  }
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
  if (!out.empty()) {
    while (!(out.size() >= 2 && out[out.size() - 1] == '\n' && out[out.size() - 2] == '\n')) out += '\n';
  }
  const bool records = rows.size() >= 2 && rows.front().header && rows.front().cells.size() >= 2;
  if (!records || !render_records(out, rows)) render_lines(out, rows);
  rows.clear();
}

std::string TextBuilder::push_block(std::string_view marked, std::vector<std::uint64_t>& offsets) {
  std::string out;
  out.reserve(marked.size());
  std::vector<TableRow> pending;
  std::vector<std::string> row_cells;
  bool row_header = false;
  std::string cell;
  bool in_row = false;
  std::size_t next_offset = 0;

  std::size_t p = 0;
  const std::size_t n = marked.size();
  while (p < n) {
    Utf8Char c = decode_utf8(marked, p);
    if (!pending.empty() && !in_row && c.cp != kRowStart) {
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
        if (c.cp != kRowStart) render_table_text(out, pending);
      } else {
        render_table_text(out, pending);
      }
    }
    while (next_offset < offsets.size() && offsets[next_offset] <= p) offsets[next_offset++] = out.size();

    // A run of ordinary characters is copied at once; offsets inside it move
    // as they would one character at a time.
    if (c.cp > kRowStart && (in_row ? c.cp != U'\n' : pending.empty())) {
      const std::size_t q = (in_row ? kCellStops : kTextStops).find_in(marked, p);
      while (next_offset < offsets.size() && offsets[next_offset] < q) {
        std::uint64_t at = offsets[next_offset];
        while (at < q && !is_char_boundary(marked, at)) ++at;
        offsets[next_offset++] = in_row ? out.size() : out.size() + (at - p);
      }
      (in_row ? cell : out).append(marked.substr(p, q - p));
      p = q;
      continue;
    }

    const std::string_view bytes = marked.substr(p, c.len);
    if (c.cp == kRowStart) {
      row_cells.clear();
      row_header = false;
      cell.clear();
      in_row = true;
    } else if (in_row) {
      if (c.cp == kCellEnd) {
        row_cells.emplace_back(trim_white_space(cell));
        cell.clear();
      } else if (c.cp == kRowEnd) {
        const std::string_view last = trim_white_space(cell);
        if (!last.empty()) row_cells.emplace_back(last);
        const bool filled =
            std::any_of(row_cells.begin(), row_cells.end(), [](const std::string& s) { return !s.empty(); });
        if (filled) pending.push_back(TableRow{std::move(row_cells), row_header});
        row_cells.clear();
        row_header = false;
        cell.clear();
        in_row = false;
      } else if (c.cp == kHeaderRow) {
        row_header = true;
      } else if (c.cp == U'\n') {
        cell += ' ';
      } else {
        cell += bytes;
      }
    } else if (c.cp == kCellEnd) {
      if (!out.empty() && !ends_with_white_space(out)) out += ' ';
    } else if (c.cp == kRowEnd) {
      if (!out.empty() && out.back() != '\n') out += '\n';
    } else if (c.cp != kHeaderRow) {
      out += bytes;
    }
    p += c.len;
  }

  render_table_text(out, pending);
  if (in_row) {
    const std::string_view tail = trim_white_space(cell);
    if (!tail.empty()) {
      out += tail;
      out += '\n';
    }
  }
  while (next_offset < offsets.size()) offsets[next_offset++] = out.size();
  return out;
}

}  // namespace bv::doc_extract

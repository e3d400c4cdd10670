#include "doc-extract/rtf.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "doc-extract/tabular.hpp"
#include "doc-extract/text.hpp"

namespace bv::doc_extract {

namespace {

constexpr std::array<std::string_view, 19> kSkippedDestinations = {
    "fonttbl",   "colortbl",           "stylesheet",   "info",      "pict",      "object",
    "themedata", "colorschememapping", "latentstyles", "datastore", "listtable", "listoverridetable",
    "rsidtbl",   "generator",          "xmlnstbl",     "filetbl",   "panose",    "revtbl",
    "*"};

// 0x80 to 0x9F; 0 marks the five bytes Windows-1252 leaves undefined.
constexpr std::array<char16_t, 32> kWindows1252High = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                       0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                                       0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                       0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

bool is_ascii_letter(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }
bool is_ascii_digit(char ch) { return ch >= '0' && ch <= '9'; }

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

void push_line_break(std::string& out) {
  if (!out.empty() && out.back() != '\n') out += '\n';
}

// Whether the group whose "{" is at pos opens a skipped destination.
bool opens_skipped_destination(std::string_view s, std::size_t pos) {
  if (pos + 1 >= s.size() || s[pos + 1] != '\\') return false;
  const RtfControl cw = parse_control(s, pos + 1);
  if (!is_rtf_skipped_destination(cw.name)) return false;
  if (cw.name == "*") return cw.end < s.size() && s[cw.end] == '\\';
  return true;
}

}  // namespace

RtfControl parse_control(std::string_view s, std::size_t pos) {
  RtfControl cw;
  std::size_t i = pos + 1;
  if (i >= s.size()) {
    cw.end = i;
    return cw;
  }
  if (!is_ascii_letter(s[i])) {
    const auto byte = static_cast<unsigned char>(s[i]);
    if (byte >= 0x80) {
      append_utf8(cw.name, byte);
    } else {
      cw.name = s[i];
    }
    cw.end = i + 1;
    return cw;
  }
  const std::size_t name_start = i;
  while (i < s.size() && is_ascii_letter(s[i])) ++i;
  cw.name = ascii_lower(s.substr(name_start, i - name_start));
  if (i < s.size() && (is_ascii_digit(s[i]) || s[i] == '-')) {
    const bool negative = s[i] == '-';
    if (negative) ++i;
    const std::size_t digits_start = i;
    std::int64_t value = 0;
    bool fits = true;
    while (i < s.size() && is_ascii_digit(s[i])) {
      if (fits) {
        value = value * 10 + (s[i] - '0');
        if (value > 2147483648LL) fits = false;
      }
      ++i;
    }
    if (negative) value = -value;
    if (i > digits_start && fits && value >= -2147483648LL && value <= 2147483647LL) {
      cw.param = static_cast<std::int32_t>(value);
    }
  }
  if (i < s.size() && s[i] == ' ') ++i;
  cw.end = i;
  return cw;
}

void rtf_push_char(std::string& out, std::uint16_t unit) {
  if (unit >= 0xD800 && unit <= 0xDFFF) return;  // half a pair is not a character
  append_utf8(out, unit);
}

void rtf_push_utf16(std::string& out, std::uint16_t high, std::uint16_t low) {
  append_utf8(out, 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00));
}

char32_t windows_1252_char(std::uint8_t byte) {
  if (byte >= 0x80 && byte <= 0x9F && kWindows1252High[byte - 0x80] != 0) return kWindows1252High[byte - 0x80];
  return byte;
}

bool is_rtf_skipped_destination(std::string_view name) {
  return std::find(kSkippedDestinations.begin(), kSkippedDestinations.end(), name) != kSkippedDestinations.end();
}

ExtractResult extract_rtf(std::span<const std::uint8_t> bytes) {
  const std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (s.substr(0, 5) != "{\\rtf") {
    return std::unexpected(ExtractError::parse("not an RTF file (missing the {\\rtf header)"));
  }
  std::string out;
  std::vector<SectionMark> marks;
  std::vector<bool> groups;  // true: skipped
  std::uint64_t pages = 0;
  std::optional<std::uint16_t> pending_high;
  const auto skipped = [&] { return !groups.empty() && groups.back(); };

  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const char ch = s[i];
    if (ch == '\n' || ch == '\r') {
      ++i;
    } else if (ch == '\\' && i + 1 < n && s[i + 1] == '\'') {
      const int hi = i + 2 < n ? hex_value(s[i + 2]) : -1;
      const int lo = i + 3 < n ? hex_value(s[i + 3]) : -1;
      if (hi < 0 || lo < 0) {
        i += 2;  // the two bytes after it are ordinary text
        continue;
      }
      if (!skipped()) append_utf8(out, windows_1252_char(static_cast<std::uint8_t>(hi * 16 + lo)));
      i += 4;
    } else if (ch == '\\') {
      const RtfControl cw = parse_control(s, i);
      i = cw.end;
      if (!skipped()) {
        const std::optional<std::uint16_t> was_pending = pending_high;
        pending_high.reset();
        const std::string& name = cw.name;
        if (name == "-" || name == "_") {
          out += '-';
        } else if (name == "\\" || name == "{" || name == "}") {
          out += name;
        } else if (name == "~") {
          append_utf8(out, 0xA0);
        } else if (name == "u" && cw.param) {
          const auto unit = static_cast<std::uint16_t>(static_cast<std::uint32_t>(*cw.param) & 0xFFFF);
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            pending_high = unit;
          } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            if (was_pending) rtf_push_utf16(out, *was_pending, unit);
          } else {
            rtf_push_char(out, unit);
          }
        } else if (name == "par" || name == "line") {
          push_line_break(out);
        } else if (name == "tab") {
          out += '\t';
        } else if (name == "cell") {
          out += CELL_END;
        } else if (name == "row") {
          out += ROW_END;
        } else if (name == "trowd") {
          out += ROW_START;
        } else if (name == "trhdr") {
          out += HEADER_ROW;
        } else if (name == "page") {
          ++pages;
          marks.push_back(SectionMark{"page " + std::to_string(pages), out.size()});
        }
      }
      if (cw.name == "u") {
        // The fallback character that readers without Unicode would show.
        if (i + 1 < n && s[i] == '\\' && s[i + 1] == '\'') {
          i = std::min(n, i + 4);
        } else if (i < n && s[i] != '\\' && s[i] != '{' && s[i] != '}') {
          ++i;
        }
      }
    } else if (ch == '{') {
      groups.push_back(skipped() || opens_skipped_destination(s, i));
      ++i;
    } else if (ch == '}') {
      if (groups.empty()) return std::unexpected(ExtractError::parse("unbalanced '}' in RTF"));
      groups.pop_back();
      ++i;
    } else {
      if (!skipped() && (ch < '\x01' || ch > '\x04')) append_utf8(out, static_cast<unsigned char>(ch));
      ++i;
    }
  }
  if (!groups.empty()) return std::unexpected(ExtractError::parse("unbalanced '{' in RTF"));
  if (has_table_markers(out)) lay_out_tables(out, marks);
  if (is_blank(out)) return std::unexpected(ExtractError::no_text_layer());
  return ExtractedText{std::move(out), std::move(marks)};
}

}  // namespace bv::doc_extract

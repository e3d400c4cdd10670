#include "doc-extract/html.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "doc-extract/tabular.hpp"
#include "doc-extract/text.hpp"

namespace bv::doc_extract {

namespace {

constexpr std::array<std::string_view, 37> kBlockElements = {
    "p",     "div",   "li",     "tr",         "table",   "ul",         "ol",      "h1",      "h2",      "h3",
    "h4",    "h5",    "h6",     "br",         "hr",      "blockquote", "section", "article", "header",  "footer",
    "pre",   "title", "dl",     "dt",         "dd",      "thead",      "tbody",   "tfoot",   "caption", "nav",
    "aside", "main",  "figure", "figcaption", "address", "details",    "summary"};

struct NamedReference {
  std::string_view name;
  char32_t cp;
};

constexpr std::array<NamedReference, 28> kNamedReferences = {{
    {"lt", U'<'},      {"gt", U'>'},      {"amp", U'&'},      {"quot", U'"'},    {"apos", U'\''},   {"nbsp", 0xA0},
    {"copy", 0xA9},    {"reg", 0xAE},     {"trade", 0x2122},  {"deg", 0xB0},     {"times", 0xD7},   {"divide", 0xF7},
    {"cent", 0xA2},    {"pound", 0xA3},   {"yen", 0xA5},      {"euro", 0x20AC},  {"sect", 0xA7},    {"para", 0xB6},
    {"middot", 0xB7},  {"bull", 0x2022},  {"dagger", 0x2020}, {"mdash", 0x2014}, {"ndash", 0x2013}, {"hellip", 0x2026},
    {"lsquo", 0x2018}, {"rsquo", 0x2019}, {"ldquo", 0x201C},  {"rdquo", 0x201D},
}};

bool is_scalar_value(std::uint64_t v) { return v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF); }

int digit_value(char ch, int base) {
  int v = -1;
  if (ch >= '0' && ch <= '9')
    v = ch - '0';
  else if (ch >= 'a' && ch <= 'f')
    v = ch - 'a' + 10;
  else if (ch >= 'A' && ch <= 'F')
    v = ch - 'A' + 10;
  return v < base ? v : -1;
}

// An unsigned number that fits 32 bits, with an optional leading "+".
bool parse_u32(std::string_view digits, int base, std::uint64_t& value) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return false;
  value = 0;
  for (char ch : digits) {
    const int d = digit_value(ch, base);
    if (d < 0) return false;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    if (value > 0xFFFFFFFFULL) return false;
  }
  return true;
}

// The character of a reference's name (what lies between "&" and ";").
std::optional<char32_t> reference_char(std::string_view name) {
  if (name.size() >= 2 && name[0] == '#') {
    std::uint64_t v = 0;
    const bool hex = name[1] == 'x' || name[1] == 'X';
    const bool ok = hex ? parse_u32(name.substr(2), 16, v) : parse_u32(name.substr(1), 10, v);
    if (ok && is_scalar_value(v)) return static_cast<char32_t>(v);
    return std::nullopt;
  }
  const char32_t cp = html_named_reference(name);
  if (cp == 0) return std::nullopt;
  return cp;
}

bool is_split_space(char ch) { return ch == '\t' || ch == '\n' || ch == '\f' || ch == '\r' || ch == ' '; }

// The end of a tag whose "<" is at start: the first ">" outside a quoted
// stretch, or the end of the text.
std::size_t tag_end(std::string_view s, std::size_t start) {
  std::size_t i = start + 1;
  while (i < s.size()) {
    const char ch = s[i];
    if (ch == '>') return i;
    if (ch == '"' || ch == '\'') {
      const std::size_t close = s.find(ch, i + 1);
      if (close == std::string_view::npos) return s.size();
      i = close + 1;
      continue;
    }
    ++i;
  }
  return s.size();
}

// Case-insensitive (ASCII) search for a lower-case needle.
std::size_t find_ascii_nocase(std::string_view s, std::string_view lower_needle, std::size_t from) {
  const char first = lower_needle.front();
  const char first_upper = static_cast<char>(first - 'a' + 'A');
  for (std::size_t i = from; i + lower_needle.size() <= s.size(); ++i) {
    if (s[i] != first && s[i] != first_upper) continue;
    bool match = true;
    for (std::size_t k = 1; k < lower_needle.size(); ++k) {
      char ch = s[i + k];
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      if (ch != lower_needle[k]) {
        match = false;
        break;
      }
    }
    if (match) return i;
  }
  return std::string_view::npos;
}

// The tag's lower-cased name and whether it closes; an empty name for none.
std::pair<std::string, bool> tag_name(std::string_view content) {
  content = trim_white_space(content);
  bool closing = false;
  if (!content.empty() && content.front() == '/') {
    closing = true;
    content.remove_prefix(1);
  }
  std::size_t end = 0;
  while (end < content.size()) {
    const char ch = content[end];
    if (ch == '/' || ch == '>') break;
    const Utf8Char c = decode_utf8(content, end);
    if (is_white_space(c.cp)) break;
    end += c.len;
  }
  return {ascii_lower(content.substr(0, end)), closing};
}

int heading_level(std::string_view name) {
  if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') return name[1] - '0';
  return 0;
}

}  // namespace

bool is_html_block_element(std::string_view name) {
  return std::find(kBlockElements.begin(), kBlockElements.end(), name) != kBlockElements.end();
}

char32_t html_named_reference(std::string_view name) {
  for (const NamedReference& r : kNamedReferences) {
    if (r.name == name) return r.cp;
  }
  return 0;
}

void HtmlSink::push_text(std::string_view text) {
  static constexpr ByteSet kMarkers(std::string_view("\x01\x02\x03\x04", 4));
  std::string cleaned;
  if (kMarkers.find_in(text, 0) < text.size()) {
    for (char ch : text) {
      if (ch < '\x01' || ch > '\x04') cleaned += ch;
    }
    text = cleaned;
  }
  if (text.empty()) return;
  if (pending_space_ && !output_.empty() && output_.back() != '\n') output_ += ' ';
  pending_space_ = false;
  output_ += text;
}

void HtmlSink::new_line() {
  pending_space_ = false;
  if (!output_.empty() && output_.back() != '\n') output_ += '\n';
}

void HtmlSink::open_heading(int level) {
  new_line();
  heading_line_start_ = output_.size();
  push_text(std::string(static_cast<std::size_t>(level), '#') + " ");
  heading_text_start_ = output_.size();
  in_heading_ = true;
}

void HtmlSink::close_heading() {
  if (in_heading_) {
    in_heading_ = false;
    const std::size_t text_start = std::min(heading_text_start_, output_.size());
    // The heading's text is written trimmed, so spaces around it never double
    // the one after the "#" prefix.
    const std::string trimmed(trim_white_space(std::string_view(output_).substr(text_start)));
    if (trimmed.empty()) {
      output_.resize(std::min(heading_line_start_, output_.size()));
    } else {
      output_.resize(text_start);
      output_ += trimmed;
      marks_.push_back(SectionMark{mark_label("heading: ", trimmed, ""), heading_line_start_});
    }
  }
  new_line();
}

void HtmlSink::open_table() {
  // A nested table is a block element: a new line either way.
  ++table_depth_;
  if (table_depth_ == 1) saw_table_ = true;
  new_line();
}

void HtmlSink::close_table() {
  const std::uint64_t depth = table_depth_;
  if (depth == 1) {
    if (in_row_) close_row();
    new_line();
  }
  if (table_depth_ > 0) --table_depth_;
  if (depth <= 1 && saw_table_) return;
  new_line();
}

void HtmlSink::close_row() {
  if (in_cell_) {
    output_ += CELL_END;
    in_cell_ = false;
  }
  if (header_row_) output_ += HEADER_ROW;
  output_ += ROW_END;
  in_row_ = false;
}

bool HtmlSink::table_tag(std::string_view name, bool closing) {
  if (table_depth_ != 1) return false;
  if (name == "tr") {
    if (in_row_) close_row();
    if (!closing) {
      output_ += ROW_START;
      in_row_ = true;
      header_row_ = true;
    }
    return true;
  }
  if ((name == "td" || name == "th") && in_row_) {
    if (!closing) {
      if (in_cell_) output_ += CELL_END;
      in_cell_ = true;
      if (name == "td") header_row_ = false;
      pending_space_ = false;
    } else if (in_cell_) {
      output_ += CELL_END;
      in_cell_ = false;
    }
    return true;
  }
  return false;
}

ExtractResult HtmlSink::finish() {
  if (saw_table_) lay_out_tables(output_, marks_);
  if (is_blank(output_)) return std::unexpected(ExtractError::no_text_layer());
  // A heading in a table shares its place with the table's other marks.
  ExtractedText out{std::move(output_), std::move(marks_)};
  fit_labels(out);
  return out;
}

ExtractResult html_to_text(std::span<const std::uint8_t> bytes) {
  const std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!is_valid_utf8(s)) return std::unexpected(ExtractError::parse("not valid UTF-8 text"));
  HtmlSink sink;
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const char ch = s[i];
    if (ch == '&') {
      const std::string_view window = s.substr(i + 1, 13);
      const std::size_t stop = window.find_first_of("&;<");
      if (stop != std::string_view::npos && window[stop] == ';') {
        if (const std::optional<char32_t> cp = reference_char(window.substr(0, stop))) {
          std::string one;
          append_utf8(one, *cp);
          sink.push_text(one);
        }
        i += 1 + stop + 1;
      } else {
        sink.push_text("&");
        i += 1;
      }
      continue;
    }
    if (ch == '<') {
      if (s.compare(i + 1, 3, "!--") == 0) {
        const std::size_t close = n - i - 1 >= 6 ? s.find("-->", i + 4) : std::string_view::npos;
        i = close == std::string_view::npos ? n : close + 3;
        continue;
      }
      const std::size_t end = tag_end(s, i);
      const auto [name, closing] = tag_name(s.substr(i + 1, end - i - 1));
      i = end < n ? end + 1 : n;
      if (name.empty()) continue;
      if (const int level = heading_level(name); level > 0) {
        if (closing) {
          sink.close_heading();
        } else {
          sink.open_heading(level);
        }
      } else if (name == "table") {
        if (closing) {
          sink.close_table();
        } else {
          sink.open_table();
        }
      } else if (sink.table_tag(name, closing)) {
        // handled as a row or cell of a top-level table
      } else if (!closing && (name == "script" || name == "style")) {
        const std::string needle = "</" + name;
        const std::size_t close = find_ascii_nocase(s, needle, i);
        if (close == std::string_view::npos) {
          i = n;
        } else {
          const std::size_t close_end = tag_end(s, close);
          i = close_end < n ? close_end + 1 : n;
        }
      } else if (is_html_block_element(name)) {
        sink.new_line();
      } else if (name == "td" || name == "th") {
        sink.owe_space();
      }
      continue;
    }
    static constexpr ByteSet kRunStops("&<");
    const std::size_t run_end = kRunStops.find_in(s, i);
    std::size_t piece = i;
    for (std::size_t k = i; k < run_end; ++k) {
      if (!is_split_space(s[k])) continue;
      if (k > piece) sink.push_text(s.substr(piece, k - piece));
      sink.owe_space();
      piece = k + 1;
    }
    if (run_end > piece) sink.push_text(s.substr(piece, run_end - piece));
    i = run_end;
  }
  return sink.finish();
}

}  // namespace bv::doc_extract

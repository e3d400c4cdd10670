#pragma once
// HTML to text: a small, forgiving scanner (not a full parser). Drops tags,
// comments, scripts and styles, decodes a fixed set of references, collapses
// white space, starts lines at block elements, writes headings as "#" lines
// with heading marks and top-level tables as marked text for TextBuilder.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "doc-extract/extract.hpp"

namespace bv::doc_extract {

class HtmlSink {
 public:
  // Appends visible text: table markers removed, a pending space written first.
  void push_text(std::string_view text);
  // Clears the pending space; a line feed unless at the start of a line.
  void new_line();
  void owe_space() { pending_space_ = true; }
  void drop_pending_space() { pending_space_ = false; }
  void push_marker(char marker) { output_ += marker; }

  void open_heading(int level);
  void close_heading();
  void open_table();
  void close_table();
  // tr, td and th tags at table depth 1; false when they do not apply there.
  bool table_tag(std::string_view name, bool closing);

  ExtractResult finish();

 private:
  void close_row();

  std::string output_;
  std::vector<SectionMark> marks_;
  bool in_heading_ = false;
  std::size_t heading_line_start_ = 0;
  std::size_t heading_text_start_ = 0;
  std::uint64_t table_depth_ = 0;
  bool saw_table_ = false;
  bool in_row_ = false;
  bool in_cell_ = false;
  bool header_row_ = false;
  bool pending_space_ = false;
};

// True for the 37 block elements (lower-case names).
bool is_html_block_element(std::string_view name);
// The character of one of the 28 named references, or 0.
char32_t html_named_reference(std::string_view name);

ExtractResult html_to_text(std::span<const std::uint8_t> bytes);

}  // namespace bv::doc_extract

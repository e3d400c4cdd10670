// The table builders. The input, when it is UTF-8, is marked text (rows and
// cells written with the four marker characters); every line break in it
// carries a section mark. Laying out its tables keeps the extraction
// properties and moves each offset to a character boundary, in order. The
// same input as rows (one a line, cells split by tabs, a leading '#' flags
// a header) renders to UTF-8 and empties the rows.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "doc-extract/tabular.hpp"
#include "fuzz/extracted.hpp"
#include "fuzz/heap_bound.hpp"

namespace de = bv::doc_extract;

// One input's checks, run within the heap bound below.
static int check_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = bv::fuzz::as_text(data, size);
  if (!de::is_valid_utf8(input)) return 0;

  std::vector<std::uint64_t> offsets;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\n') offsets.push_back(i);
  }
  offsets.push_back(input.size());
  std::vector<std::uint64_t> moved = offsets;
  const std::string laid = de::TextBuilder::push_block(input, moved);
  BV_FUZZ_CHECK(de::is_valid_utf8(laid));
  BV_FUZZ_CHECK(moved.size() == offsets.size());
  BV_FUZZ_CHECK(std::is_sorted(moved.begin(), moved.end()));
  for (const std::uint64_t at : moved) BV_FUZZ_CHECK(at <= laid.size() && de::is_char_boundary(laid, at));

  de::ExtractedText extracted{std::string(input), {}};
  for (std::size_t k = 0; k < offsets.size(); ++k) {
    extracted.marks.push_back({"page " + std::to_string(k + 1), offsets[k]});
  }
  de::lay_out_tables(extracted.text, extracted.marks);
  bv::fuzz::check_extracted_text(extracted);
  BV_FUZZ_CHECK(extracted.text == laid);

  std::vector<de::TableRow> rows;
  bv::fuzz::Fields lines(input, '\n');
  while (!lines.done()) {
    std::string_view line = lines.next();
    de::TableRow row;
    if (!line.empty() && line.front() == '#') {
      row.header = true;
      line.remove_prefix(1);
    }
    bv::fuzz::Fields cells(line, '\t');
    while (!cells.done()) row.cells.emplace_back(de::trim_white_space(cells.next()));
    rows.push_back(std::move(row));
  }
  std::string out;
  de::render_table_text(out, rows);
  BV_FUZZ_CHECK(rows.empty());
  BV_FUZZ_CHECK(de::is_valid_utf8(out));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int result = 0;
  bv::fuzz::within_heap_bound([&] { result = check_input(data, size); });
  return result;
}

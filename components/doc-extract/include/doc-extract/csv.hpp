#pragma once
// Comma-separated files: a small reader (comma, double quotes with doubled
// quotes inside, records of differing lengths, UTF-8 checked per record) and
// the extractor that writes each record as "name: value" lines.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "doc-extract/extract.hpp"

namespace bv::doc_extract {

class CsvReader {
 public:
  explicit CsvReader(std::string_view bytes);

  // Reads the next record into fields: true when one was read, false at the
  // end of the input, or the error text of a record that is not UTF-8.
  // Empty lines hold no record; a byte-order mark at the start is dropped; a
  // quote that is never closed runs to the end of the input.
  std::expected<bool, std::string> read_record(std::vector<std::string>& fields);

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
  std::uint64_t records_ = 0;
};

ExtractResult extract_csv(std::span<const std::uint8_t> bytes);

// Writes the records after the header; stops at the end or at the first read
// error, which it leaves in error. TooLarge past 50 MiB of text.
ExtractResult render_csv_records(std::string_view label, const std::vector<std::string>& header, std::uint64_t& counter,
                                 std::optional<std::string>& error, CsvReader& reader);

}  // namespace bv::doc_extract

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

// A record's fields that hold anything, with their columns, in column
// order: a run of empty fields, however long, holds nothing of its own.
class CsvRecord {
 public:
  std::size_t size() const { return fields_.size(); }
  std::uint64_t column(std::size_t k) const { return fields_[k].column; }
  std::string_view value(std::size_t k) const {
    const std::size_t from = k == 0 ? 0 : fields_[k - 1].end;
    return std::string_view(text_).substr(from, fields_[k].end - from);
  }

 private:
  friend class CsvReader;
  struct Field {
    std::uint64_t column;
    std::size_t end;  // in text_, where the one before it ended
  };
  std::string text_;
  std::vector<Field> fields_;
};

class CsvReader {
 public:
  explicit CsvReader(std::string_view bytes);

  // Reads the next record: true when one was read, false at the end of the
  // input, or the error text of a record that is not UTF-8. Empty lines hold
  // no record; a byte-order mark at the start is dropped; a quote that is
  // never closed runs to the end of the input.
  std::expected<bool, std::string> read_record(CsvRecord& record);

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
  std::uint64_t records_ = 0;
};

ExtractResult extract_csv(std::span<const std::uint8_t> bytes);

// Writes the records after the header; stops at the end or at the first read
// error, which it leaves in error. TooLarge past 50 MiB of text.
ExtractResult render_csv_records(std::string_view label, const CsvRecord& header, std::uint64_t& counter,
                                 std::optional<std::string>& error, CsvReader& reader);

}  // namespace bv::doc_extract

#include "doc-extract/csv.hpp"

#include "doc-extract/tabular.hpp"
#include "doc-extract/text.hpp"

namespace bv::doc_extract {

CsvReader::CsvReader(std::string_view bytes) : s_(bytes) {
  if (s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
}

std::expected<bool, std::string> CsvReader::read_record(CsvRecord& record) {
  static constexpr ByteSet kFieldStops(",\r\n");
  record.text_.clear();
  record.fields_.clear();
  const std::size_t n = s_.size();
  while (pos_ < n && (s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  if (pos_ >= n) return false;
  const std::size_t record_start = pos_;
  ++records_;
  // The record's buffers are reused from record to record.
  std::string& text = record.text_;
  for (std::uint64_t column = 0;; ++column) {
    const std::size_t field_start = text.size();
    if (pos_ < n && s_[pos_] == '"') {
      ++pos_;
      while (pos_ < n) {
        const std::size_t quote = s_.find('"', pos_);
        if (quote == std::string_view::npos) {
          text += s_.substr(pos_);
          pos_ = n;
          break;
        }
        text += s_.substr(pos_, quote - pos_);
        if (quote + 1 < n && s_[quote + 1] == '"') {
          text += '"';
          pos_ = quote + 2;
        } else {
          pos_ = quote + 1;
          break;
        }
      }
    }
    // Unquoted text, or what follows a closing quote up to the delimiter.
    const std::size_t stop = kFieldStops.find_in(s_, pos_);
    text += s_.substr(pos_, stop - pos_);
    pos_ = stop;
    if (!is_valid_utf8(std::string_view(text).substr(field_start))) {
      return std::unexpected("CSV record " + std::to_string(records_) + " (byte " + std::to_string(record_start) +
                             ") is not valid UTF-8");
    }
    if (text.size() > field_start) record.fields_.push_back(CsvRecord::Field{column, text.size()});
    if (pos_ < n && s_[pos_] == ',') {
      ++pos_;
      continue;
    }
    if (pos_ < n && s_[pos_] == '\r') ++pos_;
    if (pos_ < n && s_[pos_] == '\n') ++pos_;
    return true;
  }
}

ExtractResult render_csv_records(std::string_view label, const CsvRecord& header, std::uint64_t& counter,
                                 std::optional<std::string>& error, CsvReader& reader) {
  ExtractedText out;
  CsvRecord fields;
  while (true) {
    ++counter;
    auto read = reader.read_record(fields);
    if (!read) {
      error = std::move(read.error());
      break;
    }
    if (!*read) break;
    const std::size_t start = out.text.size();
    bool wrote = false;
    std::size_t name = 0;  // the header's field at or past this column
    for (std::size_t k = 0; k < fields.size(); ++k) {
      const std::string_view value = trim_white_space(fields.value(k));
      if (value.empty()) continue;
      const std::uint64_t column = fields.column(k);
      while (name < header.size() && header.column(name) < column) ++name;
      if (name < header.size() && header.column(name) == column) {
        out.text += header.value(name);
      } else {
        out.text += column_letters(column);
      }
      out.text += ": ";
      out.text += value;
      if (out.text.size() >= kTableTextLimit) {
        return std::unexpected(ExtractError::too_large(out.text.size() + 1, kTableTextLimit));
      }
      out.text += '\n';
      wrote = true;
    }
    if (wrote) {
      out.text += '\n';
      out.marks.push_back(SectionMark{
          mark_label("", label, ", row " + std::to_string(counter), label_allowance(out.text.size() - start)), start});
    }
  }
  return out;
}

ExtractResult extract_csv(std::span<const std::uint8_t> bytes) {
  CsvReader reader(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  CsvRecord header;
  auto first = reader.read_record(header);
  if (!first) return std::unexpected(ExtractError::parse(std::move(first.error())));
  if (!*first) return std::unexpected(ExtractError::no_text_layer());
  std::uint64_t counter = 1;
  std::optional<std::string> error;
  ExtractResult result = render_csv_records("row", header, counter, error, reader);
  if (!result) return result;
  if (error) return std::unexpected(ExtractError::parse(std::move(*error)));
  if (is_blank(result->text)) return std::unexpected(ExtractError::no_text_layer());
  return result;
}

}  // namespace bv::doc_extract

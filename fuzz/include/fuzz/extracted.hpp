#pragma once
// The properties every document extractor keeps, whatever its input: the
// text is valid UTF-8 and under the text limit, every mark sits inside the
// text on a character boundary, the worker's reply reads back to the same
// result (so the marks are in order and each label fits the text it labels),
// and the page split covers the text exactly, in order.
#include <cstdint>
#include <string>
#include <string_view>

#include "doc-extract/extract.hpp"
#include "doc-extract/tabular.hpp"
#include "doc-extract/text.hpp"
#include "doc-extract/worker.hpp"
#include "fuzz/check.hpp"

namespace bv::fuzz {

inline void check_extracted_text(const doc_extract::ExtractedText& out) {
  namespace de = bv::doc_extract;
  BV_FUZZ_CHECK(de::is_valid_utf8(out.text));
  BV_FUZZ_CHECK(out.text.size() <= de::kTableTextLimit);
  for (const de::SectionMark& m : out.marks) {
    BV_FUZZ_CHECK(m.offset <= out.text.size());
    BV_FUZZ_CHECK(de::is_char_boundary(out.text, m.offset));
    BV_FUZZ_CHECK(de::is_valid_utf8(m.label));
  }

  const auto back = de::decode_extracted_text(de::encode_extracted_text(out));
  BV_FUZZ_CHECK(back.has_value());
  BV_FUZZ_CHECK(back->text == out.text && back->marks == out.marks);

  const auto pages = de::pages_from_breaks(out);
  BV_FUZZ_CHECK(!pages.empty());
  std::size_t at = 0;
  for (const std::string_view page : pages) {
    BV_FUZZ_CHECK(page.data() == out.text.data() + at);
    at += page.size();
  }
  BV_FUZZ_CHECK(at == out.text.size());
}

inline void check_extract_result(const doc_extract::ExtractResult& result) {
  if (result) {
    check_extracted_text(*result);
  } else {
    BV_FUZZ_CHECK(!result.error().display().empty());
  }
}

}  // namespace bv::fuzz

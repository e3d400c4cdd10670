// The extraction entry as the worker runs it: the input's first line names
// the file's extension, the rest is the file. An extension with an extractor
// gives that extractor's result, which keeps every extraction property; any
// other extension is unsupported under its lower-cased name.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "doc-extract/extract.hpp"
#include "fuzz/extracted.hpp"
#include "fuzz/heap_bound.hpp"

namespace de = bv::doc_extract;

// One input's checks, run within the heap bound below.
static int check_input(const std::uint8_t* data, std::size_t size) {
  bv::fuzz::Fields fields(bv::fuzz::as_text(data, size), '\n');
  const std::string_view extension = fields.next();
  if (extension.size() > 8) return 0;
  const std::string_view rest = fields.rest();
  const std::span<const std::uint8_t> file(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());

  const de::ExtractResult result = de::extract_in_process(file, extension);
  bv::fuzz::check_extract_result(result);
  if (de::is_extractable_extension(extension)) {
    BV_FUZZ_CHECK(result || result.error().kind != de::ExtractError::Kind::Unsupported);
  } else {
    BV_FUZZ_CHECK(!result && result.error() == de::ExtractError::unsupported(de::ascii_lower(extension)));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int result = 0;
  bv::fuzz::within_heap_bound([&] { result = check_input(data, size); });
  return result;
}

// The extractor of RTF documents, on any bytes: an error with a text, or a
// result that keeps every extraction property (fuzz/extracted.hpp).
#include <cstddef>
#include <cstdint>
#include <span>

#include "doc-extract/rtf.hpp"
#include "fuzz/extracted.hpp"
#include "fuzz/heap_bound.hpp"

// One input's checks, run within the heap bound below.
static int check_input(const std::uint8_t* data, std::size_t size) {
  bv::fuzz::check_extract_result(bv::doc_extract::extract_rtf(std::span<const std::uint8_t>(data, size)));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int result = 0;
  bv::fuzz::within_heap_bound([&] { result = check_input(data, size); });
  return result;
}

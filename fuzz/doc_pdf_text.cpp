// The extractor of the text layer of PDF files, on any bytes: an error with a text, or a
// result that keeps every extraction property (fuzz/extracted.hpp). The heap it holds at its
// peak stays under the bound of fuzz/heap_bound.hpp: the page text renderer sizes its tables,
// hint tables and sampled functions from what a file declares.
#include <cstddef>
#include <cstdint>
#include <span>

#include "doc-extract/pdf_guard.hpp"
#include "fuzz/extracted.hpp"
#include "fuzz/heap_bound.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bv::fuzz::within_heap_bound([&] {
    bv::fuzz::check_extract_result(bv::doc_extract::pdf_extract_text(std::span<const std::uint8_t>(data, size)));
  });
  return 0;
}

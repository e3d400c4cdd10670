// The PDF stream filters under their output cap, on any data. The first byte
// picks the filter and its flags, the second the cap. Whatever the data, the
// output stops one byte past the cap, a kept output is as long as the count,
// counting alone gives the same count and error, and a larger cap gives a
// result that starts with the smaller one's.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "doc-extract/pdf_guard.hpp"
#include "fuzz/check.hpp"
#include "fuzz/heap_bound.hpp"

namespace {

namespace de = bv::doc_extract;

de::CappedDecode decode(std::uint8_t how, std::string_view in, std::uint64_t cap, bool keep) {
  switch (how % 4) {
    case 0: return de::inflate_capped(in, cap, keep, false);
    case 1: return de::inflate_capped(in, cap, keep, true);
    case 2: return de::lzw_decode_capped(in, (how & 4) != 0, cap, keep);
    default: return de::ascii85_decode_capped(in, cap, keep);
  }
}

}  // namespace

// One input's checks, run within the heap bound below.
static int check_input(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t how = data[0];
  const std::uint64_t cap = std::uint64_t{data[1]} * 64;
  const std::string_view in = bv::fuzz::as_text(data + 2, size - 2);

  const de::CappedDecode kept = decode(how, in, cap, true);
  BV_FUZZ_CHECK(kept.length <= cap + 1);
  BV_FUZZ_CHECK(kept.bytes.size() == kept.length);
  const de::CappedDecode counted = decode(how, in, cap, false);
  BV_FUZZ_CHECK(counted.bytes.empty());
  BV_FUZZ_CHECK(counted.length == kept.length && counted.error == kept.error);

  const de::CappedDecode wider = decode(how, in, cap + 4096, true);
  BV_FUZZ_CHECK(wider.bytes.compare(0, kept.bytes.size(), kept.bytes) == 0);
  if (kept.error.empty()) BV_FUZZ_CHECK(wider.bytes == kept.bytes && wider.error.empty());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int result = 0;
  bv::fuzz::within_heap_bound([&] { result = check_input(data, size); });
  return result;
}

// The local index's row decoders: the hard-page comma list, the two JSON page
// columns and the vector BLOBs. A stored row is read back by these after any
// damage to the file, so each must take any bytes, and what reads must write
// back to a text that reads the same.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "fuzz/check.hpp"
#include "local-retrieval/quant.hpp"
#include "local-retrieval/store/chunks.hpp"
#include "local-retrieval/store/ocr_rows.hpp"
#include "store/chunk_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bv::local_retrieval;
  const std::string_view text = bv::fuzz::as_text(data, size);

  const std::vector<HardPage> hard = split_comma_list(text);
  for (const HardPage& p : hard) BV_FUZZ_CHECK(p.reason.find(',') == std::string::npos);
  std::vector<HardPage> kept;
  constexpr std::array<std::string_view, 4> reasons = {"table", "figure", "no_text", "unclear"};
  for (const HardPage& p : hard)
    if (std::find(reasons.begin(), reasons.end(), p.reason) != reasons.end()) kept.push_back(p);
  BV_FUZZ_CHECK(split_comma_list(join_comma_list(hard)) == kept);

  if (auto pages = parse_page_texts(text)) {
    for (const std::string& page : *pages) BV_FUZZ_CHECK(bv::is_valid_utf8(page));
    BV_FUZZ_CHECK(parse_page_texts(page_texts_json(*pages)) == pages);
  }
  if (auto cloud = parse_cloud_pages_text(text)) BV_FUZZ_CHECK(parse_cloud_pages_text(cloud_pages_json(*cloud)) == cloud);

  const std::span<const std::uint8_t> bytes(data, size);
  const std::vector<float> vector = blob_to_floats(bytes);
  BV_FUZZ_CHECK(vector.size() == size / 4);
  const std::vector<std::uint8_t> blob = embedding_to_blob(vector);
  BV_FUZZ_CHECK(blob.size() == vector.size() * 4 && std::equal(blob.begin(), blob.end(), data));

  BV_FUZZ_CHECK(binary_code(vector).size() == (vector.size() + 7) / 8);
  const Int8Code code = int8_code(vector);
  BV_FUZZ_CHECK(code.codes.size() == vector.size());
  for (std::int8_t c : code.codes) BV_FUZZ_CHECK(c >= -127);
  return 0;
}

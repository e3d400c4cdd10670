// Secret masking: a masked text holds nothing a second pass would mask, a text
// with nothing found comes back unchanged, and valid UTF-8 stays valid.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core-algo/chunking/secret_mask.hpp"
#include "fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bv::core_algo;
  const std::string_view text = bv::fuzz::as_text(data, size);
  const MaskedText masked = mask_secrets(text);
  if (masked.kinds.empty()) BV_FUZZ_CHECK(masked.text == text);
  else BV_FUZZ_CHECK(masked.text.find(SECRET_MARKER) != std::string::npos);
  bv::fuzz::check_utf8_kept(text, masked.text, "masked text stays valid UTF-8");
  const MaskedText again = mask_secrets(masked.text);
  BV_FUZZ_CHECK(again.kinds.empty());
  BV_FUZZ_CHECK(again.text == masked.text);
  return 0;
}

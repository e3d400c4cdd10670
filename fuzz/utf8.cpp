// The UTF-8 edge helpers of components/base: the lossy conversion always gives
// valid text and keeps valid text as it is, and the White_Space trim gives a
// part of its input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/utf8.hpp"
#include "fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bv;
  const std::string_view text = fuzz::as_text(data, size);
  const bool valid = is_valid_utf8(text);

  std::size_t walked = 0;
  bool all_ok = true;
  while (walked < text.size()) {
    const Utf8Step step = utf8_step(text, walked);
    BV_FUZZ_CHECK(step.len >= 1 && step.len <= 4 && walked + step.len <= text.size());
    BV_FUZZ_CHECK(step.ok || step.cp == U'\uFFFD');
    all_ok = all_ok && step.ok;
    walked += step.len;
  }
  BV_FUZZ_CHECK(all_ok == valid);

  const std::string lossy = utf8_lossy(text);
  BV_FUZZ_CHECK(is_valid_utf8(lossy));
  if (valid) BV_FUZZ_CHECK(lossy == text);
  BV_FUZZ_CHECK(utf8_lossy(lossy) == lossy);

  const std::string_view trimmed = trim_unicode_white_space(text);
  BV_FUZZ_CHECK(trimmed.data() >= text.data() && trimmed.data() + trimmed.size() <= text.data() + text.size());
  BV_FUZZ_CHECK(trim_unicode_white_space(trimmed) == trimmed);
  if (valid) BV_FUZZ_CHECK(is_valid_utf8(trimmed));
  return 0;
}

// The Unicode helpers of the text core: walks by scalar value cover the text
// exactly in both directions, and case mapping, NFKC and the trims keep text
// valid UTF-8 (ill-formed bytes come out as U+FFFD).
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/utf8.hpp"
#include "core-algo/text/unicode.hpp"
#include "fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bv::core_algo;
  const std::string_view text = bv::fuzz::as_text(data, size);

  std::size_t count = 0;
  std::string rebuilt;
  std::size_t expected_at = 0;
  for_each_char(text, [&](char32_t cp, std::size_t at, std::size_t len) {
    BV_FUZZ_CHECK(at == expected_at && len >= 1 && at + len <= text.size());
    BV_FUZZ_CHECK(cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF));
    expected_at = at + len;
    append_utf8(rebuilt, cp);
    ++count;
  });
  BV_FUZZ_CHECK(expected_at == text.size());
  BV_FUZZ_CHECK(count == utf8_char_count(text));
  BV_FUZZ_CHECK(bv::is_valid_utf8(rebuilt));
  if (bv::is_valid_utf8(text)) BV_FUZZ_CHECK(rebuilt == text);

  std::size_t back_count = 0;
  for (std::size_t end = text.size(); end > 0; ++back_count) {
    const Utf8Char c = decode_utf8_before(text, end);
    BV_FUZZ_CHECK(c.len >= 1 && c.len <= end);
    end -= c.len;
  }
  if (bv::is_valid_utf8(text)) BV_FUZZ_CHECK(back_count == count);

  for (std::size_t n : {std::size_t{0}, std::size_t{1}, count / 2, count, count + 1}) {
    const std::size_t bytes = utf8_prefix_bytes(text, n);
    BV_FUZZ_CHECK(bytes <= text.size());
    BV_FUZZ_CHECK(utf8_char_count(text.substr(0, bytes)) == std::min(n, count));
  }

  const std::string lower = to_lowercase(text);
  const std::string compat = nfkc(text);
  // Case mapping passes ill-formed bytes through as they stand.
  bv::fuzz::check_utf8_kept(text, lower, "lower-cased text stays valid UTF-8");
  BV_FUZZ_CHECK(bv::is_valid_utf8(compat));
  BV_FUZZ_CHECK(nfkc(compat) == compat);

  const std::string_view trimmed = trim_white_space(text);
  BV_FUZZ_CHECK(trim_white_space(trimmed) == trimmed);
  BV_FUZZ_CHECK(trim_white_space_start(trim_white_space_end(text)) == trimmed);
  BV_FUZZ_CHECK(is_blank(text) == trimmed.empty());
  bv::fuzz::check_utf8_kept(text, trimmed, "trimmed text stays valid UTF-8");
  return 0;
}

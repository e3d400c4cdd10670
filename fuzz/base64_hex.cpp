// base64, base64url and hex of components/base: decoding outside text is
// strict, so whatever decodes must be exactly what the encoder gives back, and
// every byte string survives an encode and decode.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/sha256.hpp"
#include "fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bv;
  const std::string_view text = fuzz::as_text(data, size);
  const std::span<const std::uint8_t> bytes(data, size);

  if (auto decoded = base64_decode(text)) BV_FUZZ_CHECK(base64_encode(*decoded) == text);
  if (auto decoded = base64url_decode(text)) BV_FUZZ_CHECK(base64url_encode(*decoded) == text);

  const std::string standard = base64_encode(bytes);
  auto back = base64_decode(standard);
  BV_FUZZ_CHECK(back && std::vector<std::uint8_t>(bytes.begin(), bytes.end()) == *back);
  const std::string url = base64url_encode(bytes);
  BV_FUZZ_CHECK(url.find_first_of("+/=") == std::string::npos);
  auto url_back = base64url_decode(url);
  BV_FUZZ_CHECK(url_back && std::vector<std::uint8_t>(bytes.begin(), bytes.end()) == *url_back);

  const std::string hex = to_hex(bytes);
  BV_FUZZ_CHECK(hex.size() == 2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    constexpr std::string_view digits = "0123456789abcdef";
    BV_FUZZ_CHECK(hex[2 * i] == digits[data[i] >> 4] && hex[2 * i + 1] == digits[data[i] & 15]);
  }
  const std::string digest = sha256_hex(bytes);
  BV_FUZZ_CHECK(digest.size() == 64 && digest.find_first_not_of("0123456789abcdef") == std::string::npos);
  return 0;
}

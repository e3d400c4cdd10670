// SipHash-1-3, 64-bit and 128-bit forms, against published reference values.
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/siphash.hpp"

namespace bv {
namespace {
namespace BV_UNITY_ID {

constexpr std::uint64_t kKey0 = 0x0706050403020100ULL;  // key bytes 00 01 .. 0f
constexpr std::uint64_t kKey1 = 0x0f0e0d0c0b0a0908ULL;

TEST(SipHash13, ZeroKey64OverCountingBytesMatchesTheReferenceImplementation) {
  // Messages 00 01 02 ... of each length, key zero: every tail length and two full words.
  const std::uint64_t expected[] = {
      0xd1fba762150c532cULL, 0x68a914128e01e473ULL, 0x010bac45c41e3669ULL, 0x4d4c9a4a8ef6e0adULL,
      0x7cc43f98813e4dbdULL, 0x5abe2169dff36275ULL, 0xe3c25f87624f1cdbULL, 0x2f098ab0c751325aULL,
      0xead411e67ebe2eeaULL, 0x75927f9d95124362ULL, 0xaf9f77a65ab51a1dULL, 0xfe64ce8b6617fcffULL,
      0xa6baf4fb0f9fe1c2ULL, 0xa0cf3211850f8e0dULL, 0x7f86049379fbfe67ULL, 0xf30eb725bb91c9eaULL,
      0x8972188433a5c5b7ULL, 0x4883c49a2c009c1dULL, 0xadc2c0b63044067dULL, 0x091f4a3329f87d19ULL,
      0x639e355ae68c0100ULL, 0xb17bef2cb5213239ULL, 0xf8aeb1066236ccfeULL, 0x37332b1389daa4ffULL,
  };
  std::vector<std::uint8_t> message;
  for (std::uint64_t want : expected) {
    EXPECT_EQ(siphash13_64(0, 0, message), want) << "length " << message.size();
    message.push_back(static_cast<std::uint8_t>(message.size()));
  }
}

TEST(SipHash13, ZeroKey64OverTextMatchesPublishedValues) {
  const struct {
    std::string_view text;
    std::uint64_t want;
  } cases[] = {
      {"", 0xd1fba762150c532cULL},
      {"a", 0x407448d2b89b1813ULL},
      {"abc", 0xc03bc3a0042630f2ULL},
      {"message digest", 0xb2f79a9462cf6700ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(siphash13_64(0, 0, c.text), c.want) << '"' << c.text << '"';
}

TEST(SipHash13, Wide128MatchesPublishedValues) {
  // The authors' key 00..0f over the empty message: bytes e7 7e bc b2 27 88 a5 be fd 62 db 6a dd 30 30 01.
  const SipHash128 empty = siphash13_128(kKey0, kKey1, std::string_view{});
  EXPECT_EQ(empty.h1, 0xbea58827b2bc7ee7ULL);
  EXPECT_EQ(empty.h2, 0x013030dd6adb62fdULL);
  // The words the packed front-end tables were laid out with.
  const SipHash128 page = siphash13_128(0, 0xe207de9eb6020399ULL, "/index.html");
  EXPECT_EQ(page.h1, 0x67e90f015ba0187fULL);
  EXPECT_EQ(page.h2, 0x8e34b778be836062ULL);
}

TEST(SipHash13, EveryKeyHalfChangesBothForms) {
  const std::string_view none;
  EXPECT_NE(siphash13_64(1, 0, none), siphash13_64(0, 0, none));
  EXPECT_NE(siphash13_64(0, 1, none), siphash13_64(0, 0, none));
  EXPECT_NE(siphash13_128(1, 0, none).h1, siphash13_128(0, 0, none).h1);
  EXPECT_NE(siphash13_128(0, 1, none).h2, siphash13_128(0, 0, none).h2);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv

// SipHash-1-3 with 64-bit output against the published reference values.
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "siphash.hpp"

namespace bv::vad {
namespace {

std::uint64_t of_text(std::string_view s) {
  return siphash13_64(0, 0, std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

TEST(SipHash13, ZeroKeyOverCountingBytesMatchesTheReferenceImplementation) {
  // Messages 00 01 02 ... of each length, key zero.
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

TEST(SipHash13, ZeroKeyOverTextMatchesPublishedValues) {
  EXPECT_EQ(of_text(""), 0xd1fba762150c532cULL);
  EXPECT_EQ(of_text("a"), 0x407448d2b89b1813ULL);
  EXPECT_EQ(of_text("abc"), 0xc03bc3a0042630f2ULL);
  EXPECT_EQ(of_text("message digest"), 0xb2f79a9462cf6700ULL);
}

TEST(SipHash13, TheKeyChangesTheHash) {
  EXPECT_NE(siphash13_64(1, 0, {}), siphash13_64(0, 0, {}));
  EXPECT_NE(siphash13_64(0, 1, {}), siphash13_64(0, 0, {}));
}

}  // namespace
}  // namespace bv::vad

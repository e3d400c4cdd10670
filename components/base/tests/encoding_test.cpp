#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/sha256.hpp"

namespace {
namespace BV_UNITY_ID {

std::string as_text(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

TEST(Sha256, KnownVectorsOneShotAndStreaming) {
  EXPECT_EQ(bv::sha256_hex(std::string_view("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(bv::sha256_hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  bv::Sha256 s;
  s.update(std::string_view("a")).update(std::string_view("")).update(std::string_view("bc"));
  EXPECT_EQ(s.finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // After finish the stream starts again.
  s.update(std::string_view("abc"));
  EXPECT_EQ(s.finish_hex(), bv::sha256_hex(std::string_view("abc")));
}

TEST(Base64, RoundTripsEveryLengthInBothAlphabets) {
  std::string data;
  for (int i = 0; i < 40; ++i) {
    auto std_text = bv::base64_encode(data);
    auto url_text = bv::base64url_encode(data);
    EXPECT_EQ(std_text.size() % 4, 0u);
    EXPECT_EQ(url_text.find('='), std::string::npos);
    EXPECT_EQ(as_text(bv::base64_decode(std_text).value()), data);
    EXPECT_EQ(as_text(bv::base64url_decode(url_text).value()), data);
    data.push_back(static_cast<char>(0xF8 + i * 37));
  }
  EXPECT_EQ(bv::base64_encode(std::string_view("\xfb\xff")), "+/8=");
  EXPECT_EQ(bv::base64url_encode(std::string_view("\xfb\xff")), "-_8");
}

TEST(Base64, RefusesNonCanonicalText) {
  struct Case {
    const char* text;
    bool url;
  };
  const Case bad[] = {
      {"Zm9v=", false},   // bad length
      {"Zg", false},      // missing padding
      {"Zg=", false},     // short padding
      {"Zh==", false},    // non-zero trailing bits
      {"Zm9=", false},    // non-zero trailing bits with one pad
      {"Z===", false},    // too much padding
      {"Zg==Zg==", false},  // padding in the middle
      {"Zm9v\n", false},  // whitespace
      {"-_8=", false},    // URL alphabet in standard text
      {"+/8", true},      // standard alphabet in URL text
      {"Zg==", true},     // padding in URL text
      {"Z", true},        // impossible length
      {"Zh", true},       // non-zero trailing bits
  };
  for (const auto& c : bad) {
    auto r = c.url ? bv::base64url_decode(c.text) : bv::base64_decode(c.text);
    EXPECT_FALSE(r.has_value()) << c.text << (c.url ? " (url)" : " (std)");
  }
  EXPECT_EQ(as_text(bv::base64_decode("Zg==").value()), "f");
  EXPECT_EQ(as_text(bv::base64url_decode("Zg").value()), "f");
  EXPECT_TRUE(bv::base64_decode("").value().empty());
}

}  // namespace BV_UNITY_ID
}  // namespace

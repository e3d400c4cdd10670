/*
 * Checks the helpers that turn audio, text, addresses and JSON into or out of their form on the
 * wire. Three tests run fixed tables through plain conversions: float samples to PCM bytes, text
 * to percent escapes, and a URL to its base, path and query. The last two cover strict JSON: first
 * which texts parse at all, then how the typed readers take fields from one parsed document.
 */
#include "transcription/cloud_worker/wire.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace bv::transcription::cloud_worker {
namespace {
namespace BV_UNITY_ID {

TEST(Pcm16, ClampsScalesAndTruncatesEverySample) {
  const std::vector<float> in{0.5f, -0.5f, 1.0f, -1.0f, 2.0f, std::numeric_limits<float>::quiet_NaN(), -3.0f, 0.0f};
  // Scaling is by 32767 and cuts toward zero: 0.5 gives 16383.5 and so 16383, and -0.5 gives
  // -16383. Input beyond 1.0 is clamped on both sides, so -3.0 ends at -32767, not -32768. NaN
  // becomes silence.
  const std::vector<std::int16_t> want{16383, -16383, 32767, -32767, 32767, 0, -32767, 0};
  const std::vector<std::uint8_t> bytes = pcm16_bytes(in);
  ASSERT_EQ(bytes.size(), in.size() * 2);
  for (std::size_t i = 0; i < in.size(); ++i) {
    // The low byte comes first. The cast folds values from 0x8000 up back to negatives, so the
    // bytes 01 c0 read as -16383.
    const auto v = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    EXPECT_EQ(v, want[i]) << "sample " << i;
  }
  EXPECT_TRUE(pcm16_bytes({}).empty());
}

TEST(PercentEncode, KeepsOnlyTheUnreservedSet) {
  const std::pair<const char*, const char*> cases[] = {
      {"naïve café", "na%C3%AFve%20caf%C3%A9"},
      {"a+b", "a%2Bb"},
      {"x~y.z_w-v", "x~y.z_w-v"},
      {"C# and .NET", "C%23%20and%20.NET"},
      {"100%&more=x?", "100%25%26more%3Dx%3F"},
      {"line\r\nbreak", "line%0D%0Abreak"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(percent_encode(in), want) << in;
}

TEST(SplitAddress, PathRunsFromTheAuthorityToTheQuery) {
  struct Case {
    const char* url;
    const char* base;
    const char* path;
    std::optional<std::string_view> query;
  };
  // A null query means there was no question mark, an empty one that nothing followed it. The
  // first question mark splits, so "a?b?c" keeps "b?c", and a slash inside the query is not taken
  // for a path.
  const Case cases[] = {
      {"wss://h/v1/listen?model=x", "wss://h/v1/listen", "/v1/listen", "model=x"},
      {"wss://h/v1/listen?", "wss://h/v1/listen", "/v1/listen", ""},
      {"wss://h/v1/listen", "wss://h/v1/listen", "/v1/listen", std::nullopt},
      {"wss://h", "wss://h", "", std::nullopt},
      {"wss://h?x=/v1/listen", "wss://h", "", "x=/v1/listen"},
      {"wss://h/a?b?c", "wss://h/a", "/a", "b?c"},
  };
  for (const Case& c : cases) {
    const AddressParts parts = split_address(c.url);
    EXPECT_EQ(parts.base, c.base) << c.url;
    EXPECT_EQ(parts.path, c.path) << c.url;
    EXPECT_EQ(parts.query, c.query) << c.url;
  }
}

TEST(StrictJson, RefusesTrailingTextAndDeepNesting) {
  EXPECT_TRUE(parse_strict_json(R"({"a":1}  )").has_value());
  EXPECT_TRUE(parse_strict_json("\n[1,2]\t").has_value());
  for (const std::string bad : {R"({"a":1} x)", R"({"a":1}{"b":2})", "", "  ", R"({"a":)", "nul"}) {
    EXPECT_FALSE(parse_strict_json(bad).has_value()) << bad;
  }
  const std::string deep = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(parse_strict_json(deep).has_value());
  const std::string deeper = std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  EXPECT_FALSE(parse_strict_json(deeper).has_value());
  // None of these brackets is closed, so the text is invalid at any limit; the call must still
  // return instead of using up the stack.
  EXPECT_FALSE(parse_strict_json(std::string(100'000, '[')).has_value());
}

TEST(StrictJson, FieldsReadByType) {
  const auto doc = parse_strict_json(
      R"({"s":"x","b":true,"n":null,"num":5,"o":{"k":1},"a":[1],"d":"one","d":"two","u":1,"u":2,"q":"x","q":"y","q":"z"})");
  ASSERT_TRUE(doc.has_value());
  // The optional readers answer in two layers. The outer one fails on a wrong type or a repeated
  // key, the inner one is empty for a missing or null field, hence the single dereference before
  // comparing.
  EXPECT_EQ(*optional_string(*doc, "s"), std::optional<std::string>("x"));
  EXPECT_EQ(*optional_string(*doc, "missing"), std::optional<std::string>());
  EXPECT_EQ(*optional_string(*doc, "n"), std::optional<std::string>());
  EXPECT_FALSE(optional_string(*doc, "num").has_value());
  EXPECT_FALSE(optional_string(*doc, "d").has_value()) << "a key given twice";
  EXPECT_FALSE(optional_string(*doc, "q").has_value()) << "a key given three times";
  EXPECT_EQ(*optional_bool(*doc, "b"), std::optional<bool>(true));
  EXPECT_FALSE(optional_bool(*doc, "s").has_value());
  EXPECT_EQ(*required_string(*doc, "s"), "x");
  EXPECT_FALSE(required_string(*doc, "n").has_value());
  EXPECT_FALSE(required_string(*doc, "missing").has_value());
  EXPECT_TRUE(required_object(*doc, "o").has_value());
  EXPECT_FALSE(required_object(*doc, "a").has_value());
  EXPECT_TRUE(required_array(*doc, "a").has_value());
  EXPECT_FALSE(required_array(*doc, "o").has_value());
  // A duplicate of a key nobody reads does not spoil the rest.
  EXPECT_EQ(*optional_bool(*doc, "b"), std::optional<bool>(true));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::transcription::cloud_worker

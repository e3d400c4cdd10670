#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "records/writer.hpp"

namespace bv::records {
namespace {
namespace BV_UNITY_ID {

TEST(FloatText, ShortestRoundTripWithFractionAndNullForNonFinite) {
  const std::pair<double, const char*> cases[] = {
      {0.5, "0.5"},
      {2.0, "2.0"},
      {-3.0, "-3.0"},
      {0.1, "0.1"},
      {1e20, "1e20"},
      {1e-7, "1e-7"},
      {123456.789, "123456.789"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(float_text(v), want) << v;
  EXPECT_EQ(float_text(0.1f), "0.1");
  EXPECT_EQ(float_text(-0.75f), "-0.75");
  EXPECT_EQ(float_text(std::numeric_limits<float>::quiet_NaN()), "null");
  // Shortest for the float, not for the float widened to double.
  EXPECT_EQ(float_text(static_cast<float>(1.1)), "1.1");
}

TEST(Writer, IntegersAndStrings) {
  EXPECT_EQ(to_json(std::int64_t{-1}), "-1");
  EXPECT_EQ(to_json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(to_json(std::uint64_t{9007199254740993}), "9007199254740993");
  EXPECT_EQ(to_json(std::uint8_t{200}), "200");
  EXPECT_EQ(to_json(~static_cast<unsigned __int128>(0)), "340282366920938463463374607431768211455");
  EXPECT_EQ(to_json(static_cast<unsigned __int128>(0)), "0");
  EXPECT_EQ(to_json(std::string("a\"b\\c\n\x01\t/é")), "\"a\\\"b\\\\c\\n\\u0001\\t/é\"");
}

TEST(Writer, MalformedUtf8BecomesReplacementCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"ok \xC3\xA9 \xE6\xBC\xA2 \xF0\x9F\x98\x80", "\"ok \xC3\xA9 \xE6\xBC\xA2 \xF0\x9F\x98\x80\""},
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},                          // cut short
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},          // overlong
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"\xF4\x90\x80\x80x", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx\""},  // above U+10FFFF
  };
  for (const auto& [in, want] : cases) {
    std::string got = to_json(in);
    EXPECT_EQ(got, want);
    EXPECT_TRUE(parse_call_args(got)) << got;
  }
}

TEST(Writer, ListsAndOptionals) {
  EXPECT_EQ(to_json(std::vector<std::string>{}), "[]");
  EXPECT_EQ(to_json(std::vector<std::string>{"a", "b"}), "[\"a\",\"b\"]");
  EXPECT_EQ(to_json(std::vector<bool>{true, false}), "[true,false]");
  EXPECT_EQ(to_json(std::optional<std::string>{}), "null");
  EXPECT_EQ(to_json(std::vector<std::vector<int>>{{1}, {}, {2, 3}}), "[[1],[],[2,3]]");
}

TEST(Writer, PresenceRulesWriteNoStrayCommas) {
  JsonWriter w;
  w.begin_object();
  field_if(w, "a", std::optional<int>{});
  field(w, "b", std::optional<int>{});
  field_if_true(w, "c", false);
  field_if_any(w, "d", std::vector<int>{});
  field(w, "e", 1);
  field_if(w, "f", std::optional<std::string>("x"));
  field_if_true(w, "g", true);
  field_if_any(w, "h", std::vector<int>{7});
  w.end_object();
  EXPECT_EQ(w.text(), R"({"b":null,"e":1,"f":"x","g":true,"h":[7]})");

  JsonWriter empty;
  empty.begin_object();
  field_if(empty, "a", std::optional<int>{});
  empty.end_object();
  EXPECT_EQ(empty.text(), "{}");
}

TEST(Writer, AnyJsonValueKeepsMemberOrder) {
  auto v = parse_call_args(R"({"z":1,"a":[true,null,2.0,-4,"s"],"m":{}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_json(*v), R"({"z":1,"a":[true,null,2.0,-4,"s"],"m":{}})");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::records

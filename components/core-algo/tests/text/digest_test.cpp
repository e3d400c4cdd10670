#include <gtest/gtest.h>

#include "base/sha256.hpp"
#include "core-algo/text/digest.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

TEST(TextDigest, PartsAreJoinedWithATrailingSeparator) {
  struct Case {
    std::vector<std::string_view> parts;
    std::string_view bytes;
  };
  const Case cases[] = {
      {{"a", "b"}, "a|b|"},
      {{"a|b"}, "a|b|"},  // no escaping: a part holding '|' reads like two parts
      {{}, ""},
      {{""}, "|"},
      {{"a "}, "a |"},
      {{"practice", "asked", "What is DNS?"}, "practice|asked|What is DNS?|"},
  };
  for (const Case& c : cases) EXPECT_EQ(sha256_of_parts(c.parts), sha256_hex(c.bytes)) << c.bytes;
  // A known vector pins the hexadecimal form itself.
  EXPECT_EQ(sha256_of_parts({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_NE(sha256_of_parts({"a "}), sha256_of_parts({"a"}));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo

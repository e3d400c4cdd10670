#include <gtest/gtest.h>

#include <string>

#include "base/utf8.hpp"

namespace {
namespace BV_UNITY_ID {

struct Case {
  std::string in;
  bool valid;
  std::string lossy;
};

// The boundaries of Unicode table 3-7, and the maximal-subpart rule of the
// lossy form (one U+FFFD per broken prefix, not per byte).
TEST(Utf8, ValidityAndLossyConversionFollowTheWellFormedRanges) {
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"", true, ""},
      {"plain ascii text, long enough for the word loop", true, "plain ascii text, long enough for the word loop"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xC0\xAF", false, r + r},                 // overlong lead bytes are never valid
      {"\xE0\x80\xAF", false, r + r + r},         // overlong three-byte form
      {"\xED\xA0\x80", false, r + r + r},         // surrogate
      {"\xF4\x90\x80\x80", false, r + r + r + r}, // past U+10FFFF
      {"\xE2\x82" "A", false, r + "A"},          // truncated sequence: one replacement
      {"abcdefgh\xF0\x9F\x98", false, "abcdefgh" + r},
      {"\x80", false, r},
      {"\xF5\x80", false, r + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bv::is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(bv::utf8_lossy(c.in), c.lossy) << c.in;
    EXPECT_TRUE(bv::is_valid_utf8(bv::utf8_lossy(c.in)));
  }
}

TEST(Utf8, StepDecodesScalarValues) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  const char32_t want[] = {U'a', U'\u00E9', U'\u20AC', U'\U0001F600'};
  std::size_t i = 0;
  for (char32_t cp : want) {
    const bv::Utf8Step st = bv::utf8_step(s, i);
    ASSERT_TRUE(st.ok);
    EXPECT_EQ(st.cp, cp);
    i += st.len;
  }
  EXPECT_EQ(i, s.size());
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\xE3\x80\x80 word \xC2\xA0", "word"},           // ideographic space and no-break space
      {"\xE2\x80\x8B" "word", "\xE2\x80\x8B" "word"},  // zero-width space is not White_Space
      {"  a b  ", "a b"},
      {" \xFF ", "\xFF"},  // an ill-formed byte counts as text
      {"x\xE2\x80\xA8", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(bv::trim_unicode_white_space(c.in), c.out) << c.in;
}

}  // namespace BV_UNITY_ID
}  // namespace

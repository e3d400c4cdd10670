/*
 * Checks the Unicode helpers at two levels: properties and mappings of single code points, and
 * walks, trims and conversions over UTF-8 strings. Positions are byte offsets while counts are in
 * characters, and the decoding tests use characters of one to four bytes to keep the two apart.
 * Ill-formed input is covered as well, because a walk has to get past it and end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core-algo/text/unicode.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

TEST(TextUnicode, PropertiesTable) {
  struct Case {
    char32_t c;
    bool space, alpha, numeric, upper, lower;
  };
  // Hex values are code points, not UTF-8 bytes. The classes overlap: U+2160 is alphabetic,
  // numeric and uppercase at once, while U+4E2D is alphabetic without being upper or lower case,
  // so one answer cannot be derived from another.
  const Case cases[] = {
      {U' ', true, false, false, false, false},      {U'\t', true, false, false, false, false},
      {0x85, true, false, false, false, false},      {0xA0, true, false, false, false, false},
      {0x3000, true, false, false, false, false},    {0x200B, false, false, false, false, false},  // ZWSP is not White_Space
      {U'a', false, true, false, false, true},       {U'Z', false, true, false, true, false},
      {0xE9, false, true, false, false, true},       {0x3A3, false, true, false, true, false},      // Σ
      {0x4E2D, false, true, false, false, false},    {0x2160, false, true, true, true, false},     // Ⅰ: Nl, Alphabetic, Uppercase
      {U'7', false, false, true, false, false},      {0xB2, false, false, true, false, false},      // superscript two: No
      {0xBD, false, false, true, false, false},      {0x661, false, false, true, false, false},     // Arabic-Indic one: Nd
      {U'-', false, false, false, false, false},     {0x2019, false, false, false, false, false},
  };
  for (const Case& k : cases) {
    // Cast to an integer so that a failure reports the code point as a number.
    SCOPED_TRACE(static_cast<unsigned>(k.c));
    EXPECT_EQ(is_white_space(k.c), k.space);
    EXPECT_EQ(is_alphabetic(k.c), k.alpha);
    EXPECT_EQ(is_numeric(k.c), k.numeric);
    EXPECT_EQ(is_uppercase(k.c), k.upper);
    EXPECT_EQ(is_lowercase(k.c), k.lower);
  }
  EXPECT_TRUE(is_upper_case_letter(U'Q'));
  EXPECT_TRUE(is_upper_case_letter(0xC9));    // É
  EXPECT_FALSE(is_upper_case_letter(0xBA));   // º: below U+00C0
  EXPECT_FALSE(is_upper_case_letter(U'q'));
}

TEST(TextUnicode, DecodesByScalarValueForwardAndBackward) {
  const std::string s = "a\xC3\xA9\xE2\x80\x99\xF0\x9F\x98\x80z";  // a é ’ 😀 z
  std::vector<std::pair<char32_t, std::size_t>> seen;
  for_each_char(s, [&](char32_t c, std::size_t at, std::size_t) { seen.emplace_back(c, at); });
  // Offsets grow by each character's length of 1, 2, 3 and 4 bytes, which puts `z` at byte 10 of
  // 11.
  const std::vector<std::pair<char32_t, std::size_t>> want = {{U'a', 0}, {0xE9, 1}, {0x2019, 3}, {0x1F600, 6}, {U'z', 10}};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(utf8_char_count(s), 5u);
  // The first three characters take 1 + 2 + 3 = 6 bytes; asking for more characters than exist
  // gives the whole length.
  EXPECT_EQ(utf8_prefix_bytes(s, 3), 6u);
  EXPECT_EQ(utf8_prefix_bytes(s, 99), s.size());
  // The position is the exclusive end of the wanted character: before byte 10 lies the emoji at
  // bytes 6 to 9.
  Utf8Char last = decode_utf8_before(s, 10);
  EXPECT_EQ(last.cp, 0x1F600u);
  EXPECT_EQ(last.len, 4u);
  EXPECT_EQ(decode_utf8_before(s, 3).cp, 0xE9u);
  std::string round;
  for (auto [c, at] : seen) append_utf8(round, c);
  EXPECT_EQ(round, s);
}

// The stray byte and the cut-off lead byte each yield one U+FFFD, so three bytes give three
// characters and the walk still moves forward. The backward decoder gives the same replacement at
// the end.
TEST(TextUnicode, IllFormedBytesDecodeAsReplacementAndEveryWalkEnds) {
  const std::string s = "a\xFF\xC3";  // stray byte, truncated sequence
  std::vector<char32_t> seen;
  for_each_char(s, [&](char32_t c, std::size_t, std::size_t) { seen.push_back(c); });
  EXPECT_EQ(seen, (std::vector<char32_t>{U'a', 0xFFFD, 0xFFFD}));
  EXPECT_EQ(decode_utf8_before(s, s.size()).cp, 0xFFFDu);
}

TEST(TextUnicode, FullLowercaseMapping) {
  struct Case {
    std::string in, out;
  };
  // Lowercasing looks at neighbours and may change the length. Sigma becomes its final form at the
  // end of a word but not at the start, and U+0130 grows from two bytes to three, so the result
  // cannot be assumed to fit the input's bytes.
  const Case cases[] = {
      {"Hello WORLD", "hello world"},
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},   // ΟΔΟΣ -> οδος with final sigma
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                                   // ΣΑ: sigma not final
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},                                    // U+0130 -> i + U+0307
      {"\xC3\x84rger", "\xC3\xA4rger"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(to_lowercase(c.in), c.out) << c.in;
}

TEST(TextUnicode, FirstUppercaseCharAndNfkc) {
  EXPECT_EQ(first_uppercase_char(U'a'), U'A');
  // Where the full uppercase form has several characters, just the first is returned; a character
  // without an uppercase form comes back unchanged.
  EXPECT_EQ(first_uppercase_char(0xDF), U'S');     // ß -> SS
  EXPECT_EQ(first_uppercase_char(0x149), 0x2BCu);  // ŉ -> ʼN
  EXPECT_EQ(first_uppercase_char(U'7'), U'7');
  EXPECT_EQ(nfkc("\xEF\xAC\x81"), "fi");                 // ligature fi
  EXPECT_EQ(nfkc("x\xC2\xB2"), "x2");                    // superscript two
  // Normalisation composes as well as folds: `e` plus a combining accent, three bytes, becomes the
  // two-byte letter.
  EXPECT_EQ(nfkc("e\xCC\x81"), "\xC3\xA9");              // composed
  EXPECT_EQ(nfkc("\xEF\xBC\xA1\xEF\xBC\xA2"), "AB");     // full-width letters
}

TEST(TextUnicode, WhiteSpaceTrims) {
  // The ends mix ASCII blanks with U+3000 and U+00A0, so a trim that knew ASCII alone would stop
  // too early. The inner space must survive.
  const std::string s = "\xE3\x80\x80 a b\t\xC2\xA0";
  EXPECT_EQ(trim_white_space(s), "a b");
  EXPECT_EQ(trim_white_space_start(s), "a b\t\xC2\xA0");
  EXPECT_EQ(trim_white_space_end(s), "\xE3\x80\x80 a b");
  EXPECT_TRUE(is_blank(" \n\xE2\x80\xA8"));
  EXPECT_FALSE(is_blank(" x "));
  EXPECT_EQ(trim_white_space(""), "");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo

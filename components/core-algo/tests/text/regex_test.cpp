#include <gtest/gtest.h>

#include <string>

#include "core-algo/text/regex.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

Regex must(std::string_view p) {
  auto r = Regex::compile(p);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return std::move(*r);
}

TEST(TextRegex, CompileErrorNamesTheOffset) {
  auto r = Regex::compile("(abc");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("offset 4"), std::string::npos) << r.error();
}

TEST(TextRegex, UnicodeClassesAndCaseFolding) {
  EXPECT_TRUE(must(R"(^\w+\z)").is_match("caf\xC3\xA9"));
  EXPECT_TRUE(must("\\bstra\xC3\x9F" "e\\b").is_match("die stra\xC3\x9F" "e hier"));
  EXPECT_FALSE(must("\\bstra\\b").is_match("stra\xC3\x9F" "e"));  // ß is a word character
  EXPECT_TRUE(must(R"(^\s\z)").is_match("\xE3\x80\x80"));
  EXPECT_TRUE(must(R"((?i)^\x{3A3}\z)").is_match("\xCF\x83"));  // Σ folds to σ
  EXPECT_FALSE(must(R"(^\x{2019}\z)").is_match("'"));
}

TEST(TextRegex, DotExcludesOnlyLineFeedAndMultiLineAnchorsAtLineFeed) {
  EXPECT_TRUE(must(R"(^a.b\z)").is_match("a\rb"));
  EXPECT_FALSE(must(R"(^a.b\z)").is_match("a\nb"));
  EXPECT_TRUE(must(R"((?s)^a.b\z)").is_match("a\nb"));
  // \z is the very end; a final line feed is not skipped.
  EXPECT_FALSE(must(R"(x\z)").is_match("x\n"));
  auto ml = must(R"((?m)^b$)");
  EXPECT_TRUE(ml.is_match("a\nb\nc"));
  EXPECT_FALSE(ml.is_match("a\r\nb\r\nc"));  // "\r" is not a line end
}

TEST(TextRegex, FindCapturesAndNamedGroups) {
  auto re = must(R"((?P<key>[a-z]+)=(\d+)?)");
  auto c = re.captures("x 1 ab= cd=42", 3);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->named("key"), "ab");
  EXPECT_FALSE(c->group(2).has_value());  // the optional group took no part
  EXPECT_EQ(c->whole().start, 4u);
  EXPECT_FALSE(c->named("nope").has_value());
  EXPECT_EQ(re.group_count(), 2u);
  EXPECT_EQ(re.group_index("key"), 1u);
  auto all = re.find_all("a=1 b= c=33");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].start, 7u);
  EXPECT_EQ(all[2].end, 11u);
}

TEST(TextRegex, LookBehindSeesTextBeforeTheStartOffset) {
  auto re = must(R"((?<![a-z])cat)");
  EXPECT_FALSE(re.find("bobcat", 3).has_value());
  EXPECT_TRUE(re.find("bob cat", 3).has_value());
}

TEST(TextRegex, EmptyMatchesAdvanceByCharacterAndReplaceIsLiteral) {
  auto re = must("x*");
  auto all = re.find_all("\xC3\xA9x");
  ASSERT_EQ(all.size(), 3u);  // empty at 0, "x" at 2, empty at the end
  EXPECT_EQ(all[1].start, 2u);
  EXPECT_EQ(must("<[a-z]+>").replace_all("a<b>c<i>d", "$1"), "a$1c$1d");
  EXPECT_EQ(must("q").replace_all("", "z"), "");
}

TEST(TextRegex, ReplaceAllWithRewritesEachMatchFromItsGroups) {
  auto re = must(R"((\w+)=(\d+))");
  std::string out = re.replace_all_with("a=1, bb=22; c=x", [](std::string& o, const Captures& c) {
    o += *c.group(2);
    o += ':';
    o += *c.group(1);
  });
  EXPECT_EQ(out, "1:a, 22:bb; c=x");
  // Empty matches insert between characters and keep multi-byte ones whole.
  EXPECT_EQ(must("").replace_all_with("\xC3\xA9x", [](std::string& o, const Captures&) { o += '|'; }),
            "|\xC3\xA9|x|");
}

TEST(TextRegex, RunawayBacktrackingHitsTheLimitAndReportsNoMatch) {
  auto re = must(R"(^(a+)+$)");
  std::string evil(40, 'a');
  evil += 'b';
  EXPECT_FALSE(re.is_match(evil));
  EXPECT_TRUE(re.is_match(std::string(40, 'a')));
}

TEST(TextRegex, IllFormedBytesNeverMatchButDoNotHideOtherMatches) {
  auto re = must("b+");
  std::string s = "\xFF" "a bb";
  auto m = re.find(s);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->start, 3u);
  EXPECT_FALSE(must(R"(^.)").is_match("\xFF"));
}

TEST(TextRegex, ManyGroupsBeyondTheScratchStillCapture) {
  std::string p;
  for (int i = 0; i < 40; ++i) p += "(a)";
  const std::string subject(40, 'a');
  auto c = must(p).captures(subject);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->size(), 41u);
  EXPECT_EQ(c->group(40), "a");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo

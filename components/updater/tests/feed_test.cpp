/*
 * Tests the version rules and the feed parser of the updater. The version tests fix which texts
 * count as versions, how two of them are ordered, and which side an error names. The feed tests go
 * from empty bodies through malformed ones to the object and array forms, then to checks on values
 * and to very large input. Expected errors are mostly compared whole, so changing a message breaks
 * these tests.
 */
#include <gtest/gtest.h>

#include "updater/updater.hpp"

namespace bv::updater {
namespace {
namespace BV_UNITY_ID {

constexpr const char* kShape = "the update feed is not in the expected shape";
constexpr const char* kBadVersion = "the update feed's version is not a version";
constexpr const char* kBadRunning = "the running version is not a version";

struct VersionCase {
  const char* running;
  const char* offered;
  const char* error;  // nullptr: newer; "": NotNewer; else the InvalidFeed message
};

// Pre-release numbers compare as numbers, so alpha.9 comes before alpha.10, and numbers come
// before words. Build metadata also takes part in the order, although SemVer precedence ignores
// it: 1.0.0 is older than 1.0.0+2, which is older than 1.0.0+02. A number may go up to the largest
// unsigned 64-bit value; one more makes the text no version at all.
TEST(VersionOrder, DecidesNewerAndNamesTheBadSide) {
  const VersionCase cases[] = {
      {"0.11.1", "0.11.1", ""},
      {"0.11.1", "0.11.2-beta.1", nullptr},
      {"1.0.0-rc.1", "1.0.0", nullptr},
      {"1.0.0", "1.0.0-rc.1", ""},
      {"1.0.0-alpha.9", "1.0.0-alpha.10", nullptr},
      {"1.0.0-alpha.10", "1.0.0-alpha.9", ""},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", nullptr},
      {"1.0.0-alpha", "1.0.0-alpha.1", nullptr},
      {"1.0.0", "1.0.0+2", nullptr},
      {"1.0.0+2", "1.0.0", ""},
      {"1.0.0+2", "1.0.0+02", nullptr},
      {"1.0.0+02", "1.0.0+2", ""},
      {"1.0.0+1", "1.0.0+1.x", nullptr},
      {"1.0.0+9", "1.0.0+a", nullptr},
      {"1.0.0-rc.1+9", "1.0.0-rc.2", nullptr},
      {"1.9.9", "2.0.0-0", nullptr},
      {"18446744073709551615.0.0", "18446744073709551615.0.1", nullptr},
      // Texts that are no version, on either side.
      {"0.11", "1.0.0", kBadRunning},
      {"0.11.1", "1.0", kBadVersion},
      {"0.11.1", "v1.2.3", kBadVersion},
      {"0.11.1", " 1.2.3", kBadVersion},
      {"0.11.1", "1.2.3 ", kBadVersion},
      {"0.11.1", "01.2.3", kBadVersion},
      {"0.11.1", "18446744073709551616.0.0", kBadVersion},
      {"0.11.1", "1.2.3-", kBadVersion},
      {"0.11.1", "1.2.3-alpha..1", kBadVersion},
      {"0.11.1", "1.2.3+", kBadVersion},
      {"0.11.1", "1.2.3+a..b", kBadVersion},
      {"0.11.1", "1.2.3-alpha.01", kBadVersion},
      {"0.11.1", "1.2.3-al_pha", kBadVersion},
      {"0.11.1", "1.2.3.4", kBadVersion},
      {"1.2.3-01", "1.2.4", kBadRunning},
  };
  for (const auto& c : cases) {
    // Names the pair in a failure message, since every row shares the same checks.
    SCOPED_TRACE(std::string(c.running) + " -> " + c.offered);
    const auto r = require_newer_version(c.running, c.offered);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << r.error().fmt();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    if (*c.error == '\0') {
      EXPECT_EQ(r.error().kind, UpdateErrorKind::NotNewer);
      EXPECT_EQ(r.error().fmt(), "the offered version is not newer");
    } else {
      EXPECT_EQ(r.error(), (UpdateError{UpdateErrorKind::InvalidFeed, c.error}));
    }
  }
}

// "001" is accepted after the plus sign, while the table above refuses "01" in a pre-release. A
// single "0" and a hyphen inside an identifier are fine there.
TEST(VersionOrder, LeadingZerosInBuildMetadataAreAllowed) {
  EXPECT_TRUE(parse_semver("1.2.3+001.0"));
  EXPECT_TRUE(parse_semver("0.0.0-0.a-b.c"));
}

const std::string kGood = R"({"version":"1.2.3","url":"https://x/a.tar.gz","signature":"c2ln"})";

// The result has two layers: the outer one says the body was acceptable, and the inner one is
// empty because no update is offered.
TEST(UpdateFeed, OnlyWhiteSpaceOffersNothing) {
  for (const char* body : {"", "\n\n", "   ", "\t\t", "\f", " \r\n\t\f "}) {
    const auto r = parse_update_feed(std::string_view(body));
    ASSERT_TRUE(r.has_value()) << r.error().fmt();
    EXPECT_FALSE(r->has_value());
  }
}

// Each body breaks one expectation on form: a repeated or absent field, a wrong type, trailing
// content, a wrong array length or invalid UTF-8. Bad bytes count even in a field that is
// otherwise ignored, such as "x". A form feed after the object is a fault, as it is not JSON white
// space, though a body of nothing but white space may contain one.
TEST(UpdateFeed, ShapeFaults) {
  const char* bodies[] = {
      "null",
      R"({"version":"1.2.3","version":"1.2.4","url":"u","signature":"s"})",
      R"({"version":"1.2.3","url":"u","signature":"s"} x)",
      R"({"version":"1.2.3","url":"u","signature":"s"}{})",
      R"({"version":"1.2.3","url":"u","signature":"s"})" "\f",
      R"({"version":"1.2.3","url":null,"signature":"s"})",
      R"({"version":"1.2.3","signature":"s"})",
      R"({"version":1,"url":"u","signature":"s"})",
      R"({"version":"1.2.3","url":"u","signature":"s","notes":5})",
      R"({"version":"1.2.3","url":"u","signature":["s"]})",
      R"(["1.2.3","u"])",
      R"(["1.2.3","u","s",null,null,"extra"])",
      R"("1.2.3")",
      "{\"version\":\"1.2.3\",\"url\":\"u\",\"signature\":\"s\",\"notes\":\"\xff\"}",
      "{\"version\":\"1.2.3\",\"url\":\"u\",\"signature\":\"s\",\"x\":\"\xed\xa0\x80\"}",
      R"({"version":"1.2.3","url":"u","signature":"s")",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    const auto r = parse_update_feed(std::string_view(body));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (UpdateError{UpdateErrorKind::InvalidFeed, kShape}));
  }
}

TEST(UpdateFeed, ObjectFormKeepsTheFiveFieldsAndDropsTheRest) {
  const auto r = parse_update_feed(std::string_view(
      R"({"platforms":{"linux-x86_64":{"url":"x","signature":"y","version":"9.9.9"}},"version":"1.2.3",)"
      R"("notes":null,"url":"https://h/a","extra":[1,{"version":2}],"signature":"sig","pub_date":"2026-01-01"})"
      "\r\n \t"));
  ASSERT_TRUE(r.has_value()) << r.error().fmt();
  ASSERT_TRUE(r->has_value());
  // The first star takes the optional out of the result and the second takes the Feed out of the
  // optional.
  EXPECT_EQ(**r, (Feed{"1.2.3", "https://h/a", "sig", std::nullopt, "2026-01-01"}));
}

TEST(UpdateFeed, ArrayFormWithAndWithoutItsOptionalElements) {
  // Elements go by position: version, url, signature, notes, date. A null in fourth place leaves
  // the notes empty and still lets a date follow.
  const std::pair<const char*, Feed> cases[] = {
      {R"(["1.2.3","u","s"])", {"1.2.3", "u", "s", std::nullopt, std::nullopt}},
      {R"(["1.2.3","u","s","n"])", {"1.2.3", "u", "s", "n", std::nullopt}},
      {R"(["1.2.3","u","s",null,"d"])", {"1.2.3", "u", "s", std::nullopt, "d"}},
  };
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(body);
    const auto r = parse_update_feed(std::string_view(body));
    ASSERT_TRUE(r.has_value()) << r.error().fmt();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(**r, want);
  }
}

// The first row has both a bad version and an empty url, and expects the version message, which
// fixes the order of the checks.
TEST(UpdateFeed, ValueChecksInOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"version":"v1.2.3","url":"","signature":"s"})", kBadVersion},
      {R"({"version":"1.2.3","url":"","signature":"s"})", "the update feed has no archive or signature"},
      {R"({"version":"1.2.3","url":"u","signature":""})", "the update feed has no archive or signature"},
  };
  for (const auto& [body, message] : cases) {
    SCOPED_TRACE(body);
    const auto r = parse_update_feed(std::string_view(body));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (UpdateError{UpdateErrorKind::InvalidFeed, message}));
  }
  // Only an empty url is refused at this stage; a single space passes and is kept as it is.
  const auto spaced = parse_update_feed(std::string_view(R"({"version":"1.2.3","url":" ","signature":"s"})"));
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ((*spaced)->url, " ");
}

// The bodies reach up to 1,048,576 bytes. The nested ones open 200,000 or more brackets, so a
// parser that used a stack frame for each level could crash instead of returning an error.
TEST(UpdateFeed, HostileBodiesUpToTheFetchLimitGiveTheShapeMessage) {
  constexpr std::size_t kLimit = 1 << 20;
  std::vector<std::string> bodies;
  bodies.push_back(std::string(kLimit / 2, '[') + std::string(kLimit / 2, ']'));
  bodies.push_back(R"({"x":)" + std::string(kLimit - 10, '['));
  // The bytes C0 80 are an overlong form of U+0000, placed at the far end so that the whole long
  // string has to be checked.
  bodies.push_back(R"({"version":"1.2.3","url":"u","signature":")" + std::string(kLimit - 60, 'a') + "\xc0\x80\"}");
  std::string deep_ignored = R"({"version":"1.2.3","url":"u","signature":"s","x":)";
  deep_ignored += std::string(200000, '[') + std::string(200000, ']') + "} !";
  bodies.push_back(deep_ignored);
  for (const auto& body : bodies) {
    const auto r = parse_update_feed(std::string_view(body));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, kShape);
  }
  // The same deep ignored value with a clean end parses.
  deep_ignored.resize(deep_ignored.size() - 2);
  // The resize cuts off " !", leaving the closing brace last. This shows that the trailing text
  // caused the error above, not the depth of the ignored value.
  EXPECT_TRUE(parse_update_feed(std::string_view(deep_ignored)).has_value());
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::updater

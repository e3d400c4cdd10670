/*
 * Checks how a repeated question is told apart from one that asks for something else. The first
 * test runs pairs of texts through is_contrasting_repeat, and the later ones pin down the parts
 * such a verdict can rest on: normalised tokens, the two sides of a comparison, question intents,
 * negation parity and value words. Most tests are tables walked by one loop, so a new case is a
 * new row. When a pair in the first table flips, the tables below help to show which part changed.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "core-algo/policy/live/contrast.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

using Words = std::vector<std::string>;

}  // namespace BV_UNITY_ID
}  // namespace

// GoogleTest finds this printer by argument-dependent lookup, so it has to stand directly in
// bv::core_algo. That is why the unnamed namespace is closed above and reopened below; moved
// inside it, the function would no longer be found and failures would not use this format. A space
// follows every word, so old, postgres against new prints as "{old postgres | new }".
void PrintTo(const ComparisonSides& c, std::ostream* os) {
  *os << "{";
  for (const auto& w : c.left) *os << w << " ";
  *os << "| ";
  for (const auto& w : c.right) *os << w << " ";
  *os << "}";
}

namespace {
namespace BV_UNITY_ID {

// The values rows show how normalising settles a pair. "1st" and "first" both come down to 1, so
// the region pair does not contrast, while "twice a day" and "twice a week" become "per day" and
// "per week" and do. A value missing from one text can be enough, as with "monday", but "per day"
// against no period at all is not.
TEST(LivePolicyContrast, ContrastingPairs) {
  struct Case {
    const char* earlier;
    const char* question;
    // Expected for both argument orders, so a row must not depend on which text came first.
    bool contrasting;
  };
  const Case cases[] = {
      // opposite actions
      {"how do we read from the cache", "how do we write to the cache", true},
      {"do we upload the logs", "do we upload and download the logs", true},  // both sides against one
      {"how does the client retry", "how do clients retry", false},           // same side of the pair
      {"is the api enabled", "is the api enabled", false},
      // prefixed antonyms against negations
      {"is it secure", "is it insecure", true},
      {"how do we encode the payload", "how do we decode the payload", true},
      {"is it not secure", "is it insecure", false},
      {"do we support it", "don't we support it", true},
      {"do we support it", "dont we support it", true},
      {"not not secure", "secure", false},
      // reversed direction or preference
      {"migrate from postgres to mysql", "migrate from mysql to postgres", true},
      {"why postgres over mysql", "why mysql rather than postgres", true},
      {"use kafka instead of rabbitmq", "use rabbitmq over kafka", true},
      {"migrate from postgres to mysql", "migrate from postgres to mysql today", true},  // a value, not the sides
      // swapped words
      {"convert celsius to fahrenheit", "convert fahrenheit to celsius", true},
      {"compare redis and memcached", "compare memcached and redis", false},
      {"compare redis vs memcached", "compare memcached vs redis", false},
      // one operation or feature for another
      {"should we test the api", "should we deploy the api", true},
      {"should we test the api", "should we call the api", false},
      {"how does billing work", "how does search work", true},
      {"how does billing work", "how does deploy work", false},  // a feature against a verb
      // intents
      {"how does caching work", "what are the drawbacks of caching", true},
      {"How does caching WORK", "what are the drawbacks of caching", true},
      {"how does caching work", "how does caching work exactly", false},
      {"what are the trade offs of sharding", "how do we test sharding", true},
      {"why do we need sharding", "what are the pros of sharding", true},
      // values
      {"what was the revenue in 2023", "what was the revenue in 2024", true},
      {"the 1st region", "the first region", false},
      {"the 21st release", "the twenty-first release", true},
      {"one server", "a server", false},
      {"one server", "the server", true},
      {"which one is faster", "which is faster", false},  // "one" after "which" stays a word
      {"twice a day", "twice a week", true},
      {"how often per day", "how often", false},
      {"meetings this week", "meetings next week", true},
      {"meetings this week", "meetings this weeks", false},
      {"what happens on monday", "what happens", true},
      {"what is the team's budget", "what is the team budget", false},
      // degenerate texts
      {"", "", false},
      {"", "what is kafka", false},
      {"?!", "...", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_contrasting_repeat(c.earlier, c.question), c.contrasting) << c.earlier << " | " << c.question;
    // The same pair with its arguments swapped has to give the same verdict. The "reversed" label
    // tells the two failures of one row apart.
    EXPECT_EQ(is_contrasting_repeat(c.question, c.earlier), c.contrasting) << "reversed: " << c.earlier;
  }
}

// Digits and letters are split at their border, so "5ms" gives 5 and ms, but an ordinal suffix
// after digits vanishes: "21st" gives 21. Words are also mapped by their neighbours: "a second" is
// the rate "per second", while "the second region" holds the number 2. In the same way "one" stays
// a word after "fastest" or "any" and becomes 1 when it stands alone.
TEST(LivePolicyContrast, ElementTokens) {
  struct Case {
    const char* text;
    // One token may hold two words, such as "per week" or "last quarter", so the number of tokens
    // can be lower than the number of words in the text.
    Words tokens;
  };
  const Case cases[] = {
      {"k2 and 5ms", {"k", "2", "and", "5", "ms"}},
      {"the 21st and 4th", {"the", "21", "and", "4"}},
      {"the first st", {"the", "1", "st"}},  // a suffix only counts after digits
      {"twice a week, every years", {"twice", "per week", "per year"}},
      {"a second", {"per second"}},
      {"the second region", {"the", "2", "region"}},
      {"the fastest one, any one, one", {"the", "fastest", "one", "any", "one", "1"}},
      {"next weeks and last quarter", {"next week", "and", "last quarter"}},
      {"this sprint's goals", {"this sprint", "goals"}},
      {"(the) Team's's 'max'", {"the", "team", "maximum"}},
      {"-- ??", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(contrast_tokens(c.text), c.tokens) << c.text;
}

// For "over", "rather than" and "instead of" the left side is read backwards from the marker, so
// "this postgres setup over" gives setup before postgres. The from/to form keeps reading order.
// Articles, "this", "that" and a closing "one" are left out.
TEST(LivePolicyContrast, ComparisonSides) {
  struct Case {
    const char* text;
    std::vector<ComparisonSides> sides;
  };
  // No comparison and an empty comparison differ: "go to mysql" has no "from" and gives an empty
  // list, while "from to" gives one entry with two empty sides. Two markers in one text give two
  // entries that may share words, as "queues" does in the last row.
  const Case cases[] = {
      {"move from the old postgres cluster to the new mysql one", {{{"old", "postgres", "cluster"}, {"new", "mysql"}}}},
      {"go to mysql", {}},
      {"from to", {{{}, {}}}},
      {"prefer this postgres setup over that mysql one", {{{"setup", "postgres"}, {"mysql"}}}},
      {"redis rather than memcached, rather fast", {{{"redis"}, {"memcached", "rather"}}}},
      {"kafka instead of queues over http", {{{"kafka"}, {"queues", "over"}}, {{"queues", "of"}, {"http"}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(comparison_sides(c.text), c.sides) << c.text;
}

// A single word is often not enough for an intent. "why use it" asks for a purpose but "why is it
// slow" does not, and "trade" needs "offs" after it. One text can carry several intents at once,
// as the last row does with three.
TEST(LivePolicyContrast, QuestionIntents) {
  // Builds the expected set by inserting one kind at a time; set({}) stands for a text with no
  // intent.
  auto set = [](std::initializer_list<QuestionIntent> kinds) {
    QuestionIntents s;
    for (QuestionIntent k : kinds) s.insert(k);
    return s;
  };
  using enum QuestionIntent;
  struct Case {
    const char* text;
    QuestionIntents intents;
  };
  const Case cases[] = {
      {"explain how it works", set({mechanism})},
      {"does it work", set({})},
      {"why use it", set({purpose})},
      {"why is it slow", set({})},
      {"what else other than redis", set({drawbacks})},
      {"the trade offs", set({trade_offs})},
      {"trade secrets", set({})},
      {"how would testing work and what could go wrong", set({mechanism, testing, failure})},
  };
  for (const Case& c : cases) EXPECT_EQ(question_intents(c.text), c.intents) << c.text;
}

// Parity is true for an odd number of negations, so "not" with "never" cancels out and three
// negations count as one. Contractions count with or without their apostrophe.
TEST(LivePolicyContrast, NegationAndValuePieces) {
  EXPECT_TRUE(negation_parity(Words{"we", "won't"}));
  EXPECT_FALSE(negation_parity(Words{"not", "never"}));
  EXPECT_TRUE(negation_parity(Words{"isn't"}));
  EXPECT_TRUE(negation_parity(Words{"without", "n't", "shouldnt"}));
  EXPECT_FALSE(negation_parity(Words{"nothing", "know"}));

  struct Offset {
    Words a, b;
    bool offset;
  };
  // The stem left after the prefix is compared with the word after "not" by their common
  // beginning, which may fall short of the shorter word by at most two letters. "securities" and
  // "securing" share 6 letters against a shorter length of 8, which passes; "securities" and
  // "securely" share 5 and fail.
  const Offset offsets[] = {
      {{"is", "it", "insecure"}, {"is", "it", "not", "secure"}, true},
      {{"is", "it", "not", "secure"}, {"is", "it", "insecure"}, true},  // either order
      {{"unsafe"}, {"not", "safe"}, true},
      {{"disable"}, {"not", "able"}, true},        // m = 4, j = 4
      {{"inside"}, {"not", "side"}, true},
      {{"unsecured"}, {"not", "secure"}, true},     // j = 6 of m = 6
      {{"unsecurities"}, {"not", "securing"}, true},   // 6 shared of m = 8: 6 >= 8 - 2
      {{"unsecurities"}, {"not", "securely"}, false},  // 5 shared of m = 8
      {{"unsecret"}, {"not", "secure"}, false},
      {{"un"}, {"not", "un"}, false},               // a bare prefix has no stem
      {{"support"}, {"don't", "support"}, false},
  };
  // The last word of the first list labels a failure, so that list must not be empty in any row.
  for (const Offset& o : offsets) EXPECT_EQ(negation_offset_by_prefix(o.a, o.b), o.offset) << o.a.back();

  struct Value {
    const char* token;
    Words other;
    bool value;
  };
  // Whether a token is a value can depend on the tokens of the other text. The number 1 stops
  // being one when the other side has "a" or "an", which keeps "one server" and "a server" alike,
  // but "the" does not cancel it. A rate such as "per day" counts only against another rate token,
  // not against a bare "week" or "per".
  const Value values[] = {
      {"2024", {}, true},         {"this week", {}, true},   {"friday", {}, true},      {"maximum", {}, true},
      {"cache", {}, false},       {"1", {"a"}, false},       {"1", {"an", "x"}, false}, {"1", {"the"}, true},
      {"per day", {"per week"}, true}, {"per day", {"week"}, false}, {"per day", {"per"}, false},
  };
  for (const Value& v : values) EXPECT_EQ(is_value_element(v.token, v.other), v.value) << v.token;
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo

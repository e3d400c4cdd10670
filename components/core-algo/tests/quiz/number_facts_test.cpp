/*
 * Checks how numbers in free text, as digits or as words, become short normalized strings, and how
 * a day ordinal is read at one token position. Both functions are called on plain values through
 * tables of input and expected result, so rows are independent and the failing input is printed.
 */
#include "core-algo/quiz/number_facts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

TEST(NumberFacts, WrittenAndSpokenForms) {
  struct Case {
    std::string_view text;
    NumberFacts want;
  };
  // Time units become seconds, so "five minutes" is 5 * 60 = "300s". "twenty twenty five" joins
  // into a year, but in "twenty twenty minutes" the unit takes the second word, giving 20 and 20 *
  // 60 = 1200s. In "june 21 and march third" the month and the day are both 3, and one "3" is
  // expected.
  const std::vector<Case> cases = {
      {"The timeout is five minutes", {"300s"}},
      {"The timeout is 300 seconds", {"300s"}},
      {"5 mins", {"300s"}},
      {"2 hrs and 1 day", {"7200s", "86400s"}},
      {"one hundred and five requests", {"105"}},
      {"the one that failed", {}},
      {"one and two", {"1", "2"}},
      {"two thousand twenty five", {"2025"}},
      {"three five", {"3", "5"}},
      {"twenty twenty five", {"2025"}},
      {"We shipped in nineteen ninety nine", {"1999"}},
      {"twenty twenty minutes", {"20", "1200s"}},
      {"fourteen hundred hours", {"14", "0"}},
      {"On june twenty first", {"6", "21"}},
      {"the fifth of march", {"3", "5"}},
      {"in may 2", {"5", "2"}},
      {"june 21 and march third", {"6", "21", "3"}},
      {"the second step", {"2nd"}},
      {"the sixth step", {}},
      {"3.5 GB", {"3", "5"}},
      {"agent 007", {"7"}},
      {"no numbers here", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(number_facts(c.text), c.want) << c.text;
}

TEST(NumberFacts, ValuesBeyondSixtyFourBitsStateNothing) {
  struct Case {
    std::string text;
    NumberFacts want;
  };
  const std::string forty(40, '9');
  // 18446744073709551615 is 2^64 - 1, the largest value that fits. Turning it into minutes needs a
  // factor of 60 and overflows, so that fact is dropped, while the 4 days after it still give 4 *
  // 86400 = 345600s.
  const std::vector<Case> cases = {
      {"18446744073709551615 requests", {"18446744073709551615"}},
      {"18446744073709551616 requests", {}},
      {"18446744073709551615 seconds", {"18446744073709551615s"}},
      {"18446744073709551615 minutes and 4 days", {"345600s"}},
      {forty + " weeks", {}},
      {forty + " GB " + forty, {}},
      {"hundred hundred hundred hundred hundred hundred hundred hundred hundred hundred", {}},
      {"hundred hundred", {"10000"}},
      {"ninety thousand thousand thousand thousand thousand thousand thousand", {"96000"}},
  };
  for (const auto& c : cases) EXPECT_EQ(number_facts(c.text), c.want) << c.text;
}

TEST(NumberFacts, OrdinalAt) {
  using Tokens = std::vector<std::string>;
  struct Case {
    Tokens tokens;
    std::size_t k;
    std::optional<OrdinalPosition> want;
  };
  // The second member is the index of the first token used: "20", "first" joins into 21 starting
  // at token 0, while "tenth" cannot follow 20 and stands alone at token 1. Days run from 1 to 31,
  // and an index past the end gives nullopt.
  const std::vector<Case> cases = {
      {{"20", "first"}, 1, OrdinalPosition{21, 0}},
      {{"30", "first"}, 1, OrdinalPosition{31, 0}},
      {{"20", "tenth"}, 1, OrdinalPosition{10, 1}},
      {{"march", "third"}, 1, OrdinalPosition{3, 1}},
      {{"31"}, 0, OrdinalPosition{31, 0}},
      {{"32"}, 0, std::nullopt},
      {{"0"}, 0, std::nullopt},
      {{"step"}, 0, std::nullopt},
      {{"first"}, 3, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ordinal_at(c.tokens, c.k), c.want) << c.tokens[0];
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo

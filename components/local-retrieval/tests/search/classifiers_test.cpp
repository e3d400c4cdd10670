// The query and path classifiers.
#include <gtest/gtest.h>

#include "local-retrieval/search/classifiers.hpp"

namespace bv::local_retrieval {
namespace {
namespace BV_UNITY_ID {

TEST(QueryMentionsCode, MarksCamelCaseUnderscoresAndCodeWords) {
  // Rows come in near pairs that fix each boundary: "(see.(x) now" counts but "see . (x)" does
  // not, since the dot and bracket must touch. "function" counts inside a sentence while
  // "functional" does not, so code words match whole.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"what does `x` do", true},        {"a::b", true},
      {"call it()", true},               {"x => y", true},
      {"where is parseConfig", true},    {"max_retries please", true},
      {"see arr](x)", true},             {"(see.(x) now", true},
      {"Parse the JSON", false},         {"how does this function work", true},
      {"functional programming", false}, {"I like Java, a lot", true},
      {"(API)", true},                   {"implementation details", true},
      {"the weather today", false},      {"", false},
      {"iPhone", true},                  {"X1y", false},  // first letter upper-case
      {"9aB", true},                     {"über_alles", true},
      {"see . (x)", false},              {"JavaScript", true},  // the word, once lower-cased
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(query_mentions_code(q), want) << q;
}

TEST(QueryMentionsTests, WholeAsciiWordsAndAutomatedChecks) {
  // The é is no ASCII letter, so it ends a word instead of joining one: "é2e" yields "2e", which
  // is not the word "e2e".
  EXPECT_EQ(collect_query_words("Unit-Tests: é2e x9!"), (std::vector<std::string>{"unit", "tests", "2e", "x9"}));
  // The word after "automated" may run on past "check", as "checking" does, but may not stop short
  // of it, as "chec" does.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Are the tests automated checks?", true}, {"the unit test", true}, {"unittests", false},
      {"is it E2E", true},                       {"automated checking", true}, {"automated check", true},
      {"automated chec", false},                 {"automated, checks", true},  {"contest rules", false},
      {"automated", false},                      {"", false},
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(query_mentions_tests(q), want) << q;
}

TEST(IsTestPath, FileMarkersPrefixAndSegments) {
  // Letter case is ignored, yet a directory name must match in full: "a/SPEC/b.md" is a test path,
  // "Specs/x.md" and "testing/a.md" are not. The last segment counts too, as in "docs/test".
  const std::vector<std::pair<std::string, bool>> cases = {
      {"src/__tests__/a.js", true}, {"app/Foo.test.ts", true}, {"pkg/foo_test.txt", true},
      {"test_utils.py", true},      {"e2e/login.ts", true},    {"a\\fitness\\page.txt", true},
      {"src/contest/main.rs", false}, {"latest.md", false},     {"test_", true},
      {"src/test_", true},          {"Specs/x.md", false},     {"a/SPEC/b.md", true},
      {"x.spec.js", true},          {"docs/test", true},       {"testing/a.md", false},
      {"", false},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(is_test_path(p), want) << p;
}

// The cases differ only in whether a hit has a code span; a hit without one stands for prose.
SearchHit hit(bool code) {
  SearchHit h;
  if (code) h.code = CodeSpan{"rust", 1, 2};
  return h;
}

TEST(HitsSuggestCodeQuery, CountsCodeHitsAmongTheFirstFive) {
  struct Case {
    std::vector<bool> code;
    std::string query;
    bool want;
  };
  // In the fourth row four of seven hits are code, but only two of the first five, so even a query
  // naming an identifier gets false.
  const std::vector<Case> cases = {
      {{true, true, true}, "anything", true},
      {{false, true, true, true, true}, "plain words", false},
      {{false, true, true, true, true}, "where is parseConfig", true},
      {{true, true, false, false, false, true, true}, "where is parseConfig", false},  // only the first five count
      {{true, true}, "where is parseConfig", false},
      {{}, "code", false},
  };
  for (const auto& c : cases) {
    std::vector<SearchHit> hits;
    for (bool b : c.code) hits.push_back(hit(b));
    // Three rows share one query, so the number of hits is printed to tell them apart.
    EXPECT_EQ(hits_suggest_code_query(c.query, hits), c.want) << c.query << " " << c.code.size();
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::local_retrieval

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core-algo/checks/numeric_facts.hpp"
#include "core-algo/checks/statement_freshness.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

using Facts = std::vector<std::pair<std::string, double>>;

Facts facts_of(std::string_view text) {
  Facts out;
  for (const NumericFact& f : extract_numeric_facts({"doc", text})) {
    EXPECT_EQ(f.key, "doc");
    out.emplace_back(f.label, f.value);
  }
  return out;
}

TEST(ChecksNumericFacts, Extract) {
  struct Case {
    const char* text;
    Facts want;
  };
  const Case cases[] = {
      {"price 40", {{"price", 40}}},
      {"timeout=30", {{"timeout", 30}}},
      {"the fee was 30", {{"fee", 30}}},
      {"version=2.5.1", {{"version", 2.5}}},
      {"between 10 and 20", {{"between", 10}, {"between", 20}}},
      {"Cost: 40.", {{"cost", 40}}},
      {"cost (45)", {{"cost", 45}}},
      {"load 30%", {{"load", 30}}},
      {"2024 budget", {}},
      {"budget 2024", {{"budget", 2024}}},
      {"in Q3 up 12", {}},
      {"Revenue 1,200", {{"revenue", 1200}}},
      {"Revenue 1,200,000.50 total", {{"revenue", 1200000.5}}},
      {"items 3, 4", {{"items", 3}, {"items", 4}}},
      {"Größe 12", {{"größe", 12}}},
      {"max_len 8", {{"max_len", 8}}},
      {"price x1 y2 z3 -4", {}},
      {"no numbers here", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(facts_of(c.text), c.want) << c.text;
}

TEST(ChecksNumericFacts, PassagesDisagree) {
  struct Case {
    const char* name;
    std::vector<KeyedPassage> passages;
    bool want;
  };
  const Case cases[] = {
      {"thousands differ", {{"a", "Revenue 1,200"}, {"b", "Revenue 1,500"}}, true},
      {"thousands agree", {{"a", "Revenue 1,200"}, {"b", "revenue 1200"}}, false},
      {"cost colon and bracket", {{"a", "Cost: 40."}, {"b", "cost (45)"}}, true},
      {"equal values", {{"a", "limit 5"}, {"b", "limit 5.0"}}, false},
      {"labels differ", {{"a", "price 10"}, {"b", "prices 12"}}, false},
      {"one document", {{"a", "timeout 30"}, {"a", "timeout 60"}}, false},
      {"third document disagrees", {{"a", "timeout 30"}, {"a", "timeout 30"}, {"b", "timeout 60"}}, true},
      {"outdated still counts", {{"a", "timeout 30, replaces v1"}, {"b", "timeout 60 has been replaced by v2"}}, true},
      {"no passages", {}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(passages_disagree_on_values(c.passages), c.want) << c.name;
}

TEST(ChecksNumericFacts, AnswerConflicts) {
  struct Case {
    const char* name;
    KeyedPassage answer;
    std::vector<KeyedPassage> passages;
    bool want;
  };
  const KeyedPassage answer = {"src/a.md", "The timeout is 30 seconds."};
  const Case cases[] = {
      {"other document differs", answer, {answer, {"src/b.md", "timeout 60"}}, true},
      {"other document agrees", answer, {answer, {"src/b.md", "timeout 30.0"}}, false},
      {"own document ignored", answer, {answer, {"src/a.md", "timeout 60"}}, false},
      {"other label ignored", answer, {{"src/b.md", "retries 60"}}, false},
      {"no numbers in the answer", {"src/a.md", "No numbers at all."}, {{"src/b.md", "timeout 60"}}, false},
      {"outdated passed over when superseding",
       {"src/a.md", "timeout 30"},
       {{"src/a.md", "This policy REPLACES the old one. timeout 30"}, {"src/b.md", "timeout 60 has been replaced by v2"}},
       false},
      {"outdated compared without superseding",
       {"src/a.md", "timeout 30"},
       {{"src/a.md", "timeout 30"}, {"src/b.md", "timeout 60 has been replaced by v2"}},
       true},
      {"superseding from the answer's own passage",
       {"src/a.md", "replaces v1: timeout 30"},
       {{"src/a.md", "replaces v1: timeout 30"}, {"src/b.md", "timeout 60 (outdated)"}},
       false},
      {"superseding does not skip current passages",
       {"src/a.md", "replaces v1: timeout 30"},
       {{"src/a.md", "replaces v1: timeout 30"}, {"src/b.md", "timeout 60"}},
       true},
  };
  for (const Case& c : cases) EXPECT_EQ(answer_value_conflicts(c.answer, c.passages), c.want) << c.name;
}

TEST(ChecksNumericFacts, Freshness) {
  struct Case {
    std::string text;
    bool supersession, outdated;
  };
  const Case cases[] = {
      {"This guide supersedes the 2022 edition.", true, false},
      {"Rates (current) as of May", true, false},
      {"Superseded by the new policy", false, true},
      {"The form was replaced by a web page.", false, true},
      {"This rule is no longer in effect.", false, true},
      {"Replacement parts ship in May.", false, false},
      {std::string(400, 'x') + " replaces", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(states_supersession(c.text), c.supersession) << c.text;
    EXPECT_EQ(states_outdated(c.text), c.outdated) << c.text;
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo

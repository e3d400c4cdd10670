/*
 * Checks the rules that may replace the best-scored candidate with a better-suited one, and the
 * text tests they rest on. Fuzzy word matching and phrase checks for replaced or current documents
 * come first; the preference rules combine such signals with scores, paths and the question's
 * wording. A rule returns an index when it wants a change and nullopt when the existing order
 * should stand. What that index counts differs between rules, so callers must not mix them up.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core-algo/instant/preference_rules.hpp"
#include "instant_fixtures.hpp"
#include "core-algo/words/word_tests.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

using instant_test::passage;
using instant_test::candidate;



TEST(InstantPreferenceRules, FuzzyWordMatch) {
  struct Case {
    std::vector<std::string> words;
    std::string term;
    bool expected;
  };
  // Longer words match on a shared beginning (config, configuration) or one edit (color, colour;
  // house, mouse). Two edits are too many, as with houses and mouse. Short words need equality:
  // cats does not match cat, and abcd does not match abce although they differ by one letter.
  const std::vector<Case> cases = {
      {{"config"}, "configuration", true},  {{"color"}, "colour", true},   {{"cats"}, "cat", false},
      {{"cat"}, "cat", true},               {{"house"}, "mouse", true},    {{"houses"}, "mouse", false},
      {{"other", "colour"}, "color", true}, {{}, "anything", false},       {{"abcd"}, "abce", false},
  };
  for (const Case& c : cases) EXPECT_EQ(fuzzy_word_match(c.words, c.term), c.expected) << c.term;
  std::vector<std::string> words = {"configuration", "cat", "colour", "teams"};
  std::vector<std::string> pieces = {"config", "color", "team"};
  // Results are the words, not the pieces, in the order of the word list. "teams" drops out
  // because the four-letter "team" is too short for a loose match.
  EXPECT_EQ(words_matching_terms(words, pieces), (std::vector<std::string>{"configuration", "colour"}));
}

TEST(InstantPreferenceRules, PreferTopPassageGap) {
  std::vector<InstantAnswerPassage> passages = {passage("t", "docs/t.md", "The rate is 5 percent."),
                                                passage("o", "docs/o.md", "The rate is 4 percent.")};
  std::vector<CandidateSentence> candidates = {candidate("o", "The rate is 4 percent."),
                                               candidate("t", "The rate is 5 percent.")};
  std::vector<std::size_t> order = {0, 1};
  struct Case {
    double top_score;
    std::optional<std::size_t> expected;
  };
  // The best candidate comes from passage o, while t is the first passage. A gap of 0.80 - 0.74 =
  // 0.06 is too wide to overrule the score, but 0.80 - 0.76 = 0.04 is close enough.
  for (const Case& c : std::vector<Case>{{0.74, std::nullopt}, {0.76, 1}, {0.80, 1}}) {
    std::vector<double> scores = {0.80, c.top_score};
    EXPECT_EQ(prefer_top_passage(passages, "what is the rate", candidates, scores, order), c.expected) << c.top_score;
  }
}

TEST(InstantPreferenceRules, PreferTopPassageRefusals) {
  std::vector<CandidateSentence> candidates = {candidate("o", "The discount rate is 4 percent."),
                                               candidate("t", "The rate is 5 percent.")};
  std::vector<double> scores = {0.80, 0.79};
  std::vector<std::size_t> order = {0, 1};
  auto run = [&](std::string_view top_path, std::string_view top_text, std::string_view question,
                 std::span<const std::size_t> ord) {
    std::vector<InstantAnswerPassage> passages = {passage("t", top_path, top_text),
                                                  passage("o", "docs/o.md", "The discount rate is 4 percent.")};
    return prefer_top_passage(passages, question, candidates, scores, ord);
  };
  // With this order the best candidate already comes from the top passage, so there is nothing to
  // change.
  std::vector<std::size_t> best_from_top = {1, 0};
  // This is the accepted baseline; each call below changes one input and must be refused.
  EXPECT_EQ(run("docs/t.md", "The rate is 5 percent.", "what is the rate", order), 1u);
  EXPECT_EQ(run("docs/t.md", "The rate is 5 percent.", "what is the rate", best_from_top), std::nullopt);
  // The question now asks for "discount", which the current best sentence has and the top
  // passage's sentence lacks.
  EXPECT_EQ(run("docs/t.md", "The rate is 5 percent.", "what is the discount rate", order), std::nullopt);
  // A top passage that declares itself superseded must not be preferred, however close its score.
  EXPECT_EQ(run("docs/t.md", "This page is superseded. The rate is 5 percent.", "what is the rate", order),
            std::nullopt);
  // The text is the same as in the baseline, so the source-code path alone causes the refusal.
  EXPECT_EQ(run("src/t.py", "The rate is 5 percent.", "what is the rate", order), std::nullopt);
  EXPECT_EQ(prefer_top_passage({}, "q", candidates, scores, order), std::nullopt);
}

TEST(InstantPreferenceRules, PreferRicherSibling) {
  const std::string a = "Monthly pricing is 10. Monthly or yearly pricing is 100 for teams.";
  std::vector<CandidateSentence> candidates = {candidate("a", "Monthly pricing is 10."),
                                               candidate("a", "Monthly or yearly pricing is 100 for teams."),
                                               candidate("b", "Support is by mail.")};
  // Candidate 1 is placed last so that its position in order, 2, differs from its own index.
  // Scores are indexed by candidate, but the returned value is a position in order.
  std::vector<std::size_t> order = {0, 2, 1};
  auto run = [&](std::vector<double> scores, std::string_view other_text, std::string_view a_path) {
    std::vector<InstantAnswerPassage> passages = {passage("a", a_path, a), passage("b", "b.md", other_text),
                                                  passage("c", "c.md", other_text), passage("d", "d.md", other_text)};
    return prefer_richer_sibling(passages, "what is yearly pricing for teams", candidates, scores, order);
  };
  // Candidate 1 covers yearly, pricing and teams, while candidate 0 from the same passage covers
  // just pricing. The gap of 0.03 allows the swap; 0.10 in the next call does not.
  EXPECT_EQ(run({0.90, 0.87, 0.50}, "Support is by mail.", "a.md"), 2u);
  EXPECT_EQ(run({0.90, 0.80, 0.50}, "Support is by mail.", "a.md"), std::nullopt);
  // A term found in every passage is not distinctive, so the top candidate matches nothing.
  EXPECT_EQ(run({0.90, 0.87, 0.50}, "Pricing is public, yearly for teams.", "a.md"), std::nullopt);
  EXPECT_EQ(run({0.90, 0.87, 0.50}, "Support is by mail.", "a.py"), std::nullopt);
}

TEST(InstantPreferenceRules, StatementTests) {
  EXPECT_TRUE(states_supersession("This guide supersedes the 2023 edition."));
  EXPECT_TRUE(states_supersession("Pricing (CURRENT) for teams"));
  // The phrase sits behind 400 filler characters, so a supersession notice counts near the start
  // of a text but not this deep into it.
  EXPECT_FALSE(states_supersession(std::string(400, 'x') + " supersedes the old one"));
  EXPECT_TRUE(states_outdated("This policy was replaced by a newer one."));
  EXPECT_TRUE(states_outdated("The rule is no longer valid."));
  EXPECT_FALSE(states_outdated("The rule is valid."));
  // Capitals must not hide the past-tense cue.
  EXPECT_TRUE(asks_about_past("What WAS the limit?"));
  EXPECT_FALSE(asks_about_past("What is the limit?"));
}

TEST(InstantPreferenceRules, OlderVersionCheck) {
  std::vector<InstantAnswerPassage> passages = {
      passage("new", "docs/new.md", "This policy supersedes the old policy. The rate is 5%."),
      passage("old", "docs/old.md", "The rate is 3%. This policy was replaced by a newer one."),
      passage("misc", "docs/misc.md", "Unrelated note.")};
  struct Case {
    std::string question;
    std::vector<std::string_view> labels;
    std::optional<std::size_t> expected;
  };
  // Labels are given in ranked order, and the result is a position in that list, not a passage
  // index: "old" is passage 1 but comes back as 2 in the first row. A question about the past
  // moves from a leading new document to the old one; a present-tense question moves the other
  // way. If the leader already fits, or is unrelated, nothing changes.
  const std::vector<Case> cases = {
      {"what was the rate before the change?", {"new", "misc", "old"}, 2},
      {"what was the rate before the change?", {"misc", "old"}, std::nullopt},
      {"what was the rate?", {"old", "new"}, std::nullopt},
      {"what is the rate?", {"old", "new"}, 1},
      {"what is the rate?", {"new", "old"}, std::nullopt},
      {"what is the rate?", {}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(older_version_check(passages, c.question, c.labels), c.expected) << c.question;
  std::vector<InstantAnswerPassage> no_supersession = {passage("old", "o.md", "It was replaced by the new one."),
                                                       passage("x", "x.md", "Current text.")};
  std::vector<std::string_view> labels = {"old", "x"};
  // The leading passage says it was replaced, but x is not recognised as its successor, so there
  // is no target to switch to.
  EXPECT_EQ(older_version_check(no_supersession, "what is the rate?", labels), std::nullopt);
}

TEST(InstantPreferenceRules, IsOlderVersion) {
  std::vector<InstantAnswerPassage> passages = {
      passage("n", "docs/new.md", "This version supersedes the earlier plan."),
      passage("n2", "docs/new.md", "It was replaced by the plan above."),
      passage("o", "docs/old.md", "The plan was replaced by a newer plan."),
      passage("o2", "docs/older.md", "This plan is superseded.")};
  // Passage 1 also says it was replaced, but it shares its path with passage 0 and is skipped as
  // the same document. The result, 2, is an index into the passages.
  EXPECT_EQ(is_older_version(passages, 4, "what is the plan", 0), 2u);
  EXPECT_EQ(is_older_version(passages, 4, "what was the old plan", 0), std::nullopt);
  // Starting from a passage that is itself outdated gives nothing, and so does index 4 below, one
  // past the last passage.
  EXPECT_EQ(is_older_version(passages, 4, "what is the plan", 2), std::nullopt);
  EXPECT_EQ(is_older_version(passages, 4, "what is the plan", 4), std::nullopt);
  std::vector<InstantAnswerPassage> far = {passages[0], passages[1], passage("x", "x.md", "Plain."), passages[3]};
  // With a plain passage at index 2, the outdated one at index 3 is not picked up.
  EXPECT_EQ(is_older_version(far, 4, "what is the plan", 0), std::nullopt);
}

TEST(InstantPreferenceRules, ComparisonSides) {
  auto sides = comparison_sides("What is the difference between Postgres and MySQL?");
  ASSERT_TRUE(sides.has_value());
  // Comparing with content_word_set keeps the check independent of how words are normalised.
  EXPECT_EQ(sides->first, content_word_set("Postgres"));
  EXPECT_EQ(sides->second, content_word_set("MySQL"));
  auto how = comparison_sides("How does rsync differ from scp");
  ASSERT_TRUE(how.has_value());
  EXPECT_EQ(how->second, content_word_set("scp"));
  // Both sides contain "Acme", and no pair is returned.
  EXPECT_EQ(comparison_sides("compare the Acme phone and the Acme tablet"), std::nullopt);
  EXPECT_EQ(comparison_sides("what is the rate"), std::nullopt);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo

/*
 * Checks the rules that tell a speaker's own statement from a question or request, using tables of
 * near-identical texts. A text is first split by clean_words, and the word list then goes to the
 * rule under test. The main rule also takes the original text, because punctuation between clauses
 * changes its answer. The second test calls the smaller clause rules directly through function
 * pointers, so a failure there points to one rule. Neighbouring rows often differ by a single
 * word, and that word is what the row tests.
 */
#include <gtest/gtest.h>

#include <string>

#include "core-algo/policy/detection/detection_words.hpp"
#include "core-algo/policy/detection/own_statements.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

struct Case {
  const char* text;
  bool want;
};

TEST(DetectionStatements, OwnStatement) {
  // Rows work in pairs. "i need the report" is false because it may be a request, and adding
  // "because it works" makes it true. "when we finish the project" is true, but "until" in place
  // of "when" makes it false. "we made a big design" is true with one word between the determiner
  // and "design", while "a very big design" has two and is false. After a comma, "and explain it"
  // keeps the statement, while "so explain it" or a bare "explain it" turns it into a request.
  const Case cases[] = {
      {"we finished the project", true},
      {"i'd finished the project", true},
      {"so we finished the project", true},
      {"if i finish the project", true},
      {"when we finish the project", true},
      {"in our company it works", true},
      {"at my job it works", true},
      {"which means we had to go", true},
      {"we", true},
      {"i", true},
      {"they finished the project", false},
      {"until we finish the project", false},
      {"on my project it works", false},
      {"we'll list them", false},
      {"oh we finished the project", false},
      {"so yeah okay", false},
      {"", false},
      // Wants and needs.
      {"i need the report", false},
      {"i need the report because it works", true},
      {"i need the", true},
      {"i want a job", true},
      {"i need your help", false},
      // The listener.
      {"we know you'll do it", true},
      {"we know you're right", false},
      // Later clauses.
      {"we finished the project, and explain it", true},
      {"we finished the project, so explain it", false},
      {"we finished the project; it works", true},
      {"we finished the project, explain it", false},
      {"we finished the project. what now", false},
      {"we finished the project: find it", false},
      // Question words need an ask cue; request verbs a lead word or determiner.
      {"we know what it is", false},
      {"we asked what it is", true},
      {"they asked what we did", true},
      {"he wondered why it failed", true},
      {"what we did was great", true},
      {"what he did was great", false},
      {"what happened was great", true},
      {"we will explain the project", true},
      {"we made a big design", true},
      {"we really explain the project", false},
      {"we made a very big design", false},
      {"we made his design", false},
      {"my list is long", true},
      // The questions the speaker had.
      {"the question i had was about it", true},
      {"the question we ask is about it", true},
      {"the question we have is about it", false},
      {"the questions i ask", true},
  };
  for (const Case& c : cases) {
    // The list holds string views, which own no characters. The text must outlive it, and a string
    // literal does.
    const DetectionWords w = clean_words(c.text);
    // Both arguments must come from the same text: the words have lost the edge punctuation that
    // the clause rows depend on.
    EXPECT_EQ(is_own_statement(c.text, w), c.want) << "«" << c.text << "»";
  }
}

TEST(DetectionStatements, WhStatementAndClauses) {
  using Test = bool (*)(std::span<const std::string_view>);
  struct NamedCase {
    const char* name;
    // The four rules share this signature, so one table can hold them. The word list converts to a
    // span at the call.
    Test test;
    const char* text;
    bool want;
  };
  // The temporal rows turn on what follows the past verb. "when the team finished the project" has
  // two words after "finished" and is true; "when the team finished it" has one and is false.
  // Adding "big" before "team" does not help: "finished it" still fails there and "finished it ok"
  // passes. "since" is false even with two words after the verb. In the other rows, comparatives
  // such as "better", and an "or", keep a text from being a statement.
  const NamedCase cases[] = {
      {"wh", is_wh_statement, "what i did", true},
      {"wh", is_wh_statement, "how it works is simple", true},
      {"wh", is_wh_statement, "whose we're", true},
      {"wh", is_wh_statement, "which is why we left", true},
      {"wh", is_wh_statement, "which is", false},
      {"wh", is_wh_statement, "which is the", false},
      {"wh", is_wh_statement, "which is good", true},
      {"wh", is_wh_statement, "which is better", false},
      {"wh", is_wh_statement, "which means", true},
      {"wh", is_wh_statement, "what the x", false},
      {"wh", is_wh_statement, "when you", true},
      {"wh", is_wh_statement, "when everyone joined", true},
      {"wh", is_wh_statement, "what you", false},
      {"wh", is_wh_statement, "what a day", true},
      {"wh", is_wh_statement, "what is it", false},
      {"wh", is_wh_statement, "", false},
      {"cleft", is_past_wh_cleft, "what happened was great", true},
      {"cleft", is_past_wh_cleft, "what i liked was the team", true},
      {"cleft", is_past_wh_cleft, "what happened then was great", true},
      {"cleft", is_past_wh_cleft, "what happened was it", false},
      {"cleft", is_past_wh_cleft, "what happened to who was great", false},
      {"cleft", is_past_wh_cleft, "what happened was", false},
      {"cleft", is_past_wh_cleft, "what i", false},
      {"cleft", is_past_wh_cleft, "the team went was great", false},
      {"temporal", is_past_temporal_clause, "when the team finished the project", true},
      {"temporal", is_past_temporal_clause, "before their team went home ok", true},
      {"temporal", is_past_temporal_clause, "when the big team finished it ok", true},
      {"temporal", is_past_temporal_clause, "when the big team finished it", false},
      {"temporal", is_past_temporal_clause, "when the team finished it", false},
      {"temporal", is_past_temporal_clause, "since the team finished the project", false},
      {"which", is_which_statement, "which was great", true},
      {"which", is_which_statement, "which is better", false},
      {"which", is_which_statement, "which was the best", false},
      {"which", is_which_statement, "which was nicest", false},
      {"which", is_which_statement, "which was good for you", false},
      {"which", is_which_statement, "which was good for you'll", false},
      {"which", is_which_statement, "which was great or not", false},
      {"which", is_which_statement, "which had great", false},
  };
  for (const NamedCase& c : cases) {
    const DetectionWords w = clean_words(c.text);
    // The printed rule name is needed because the same text can appear under two rules, as "which
    // is better" does.
    EXPECT_EQ(c.test(w), c.want) << c.name << " «" << c.text << "»";
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo

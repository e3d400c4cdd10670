/*
 * Checks the sorting of questions by the kind of answer they need, and the word tests that go with
 * it. One function assigns a class, others report single traits such as negation, the speaker's
 * own context or a need for reasoning, and another turns a retrieval score into a confidence level
 * using both the score and the wording. The tests are tables of near-identical phrases, because
 * small changes in wording move a question across a boundary.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core-algo/policy/questions/question_class.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

using C = QuestionClass;

TEST(QuestionsClass, Classify) {
  // Several rows fit more than one class, so they fix the order of precedence. A compound question
  // about scaling is Architecture, while one asking why something is needed is Synthesis. Capitals
  // matter: "What is JSON?" is a ConfigLookup and "what is json?" a Factoid. Length matters too,
  // as the 15-word "Who founded" question becomes an Explanation, which is also the result for
  // empty text.
  const std::pair<const char*, C> cases[] = {
      {"How would you design a system for chat?", C::Architecture},
      {"Why is the build failing?", C::Architecture},
      {"Compare the two caching layers", C::Synthesis},
      {"What is the queue and how does it scale?", C::Architecture},
      {"What is a mutex and why is it needed?", C::Synthesis},
      {"Why doesn't the cache expire?", C::Explanation},
      {"Where is the retry logic implemented?", C::CodeLocation},
      {"Where are totals computed?", C::CodeLocation},
      {"Which function parses dates?", C::CodeLocation},
      {"Where do you live?", C::Factoid},
      {"Where is the parser?", C::Factoid},
      {"What is the default timeout?", C::ConfigLookup},
      {"What is MAX_RETRIES?", C::ConfigLookup},
      {"What is JSON?", C::ConfigLookup},
      {"What does MAX_RETRIES mean?", C::Definition},
      {"what is json?", C::Factoid},
      {"Define idempotency", C::Definition},
      {"How does TLS work?", C::Explanation},
      {"Who founded the company?", C::Factoid},
      {"Who founded the company that later built the tools we all use at work today?", C::Explanation},
      {"Tell me about yourself", C::Explanation},
      {"", C::Explanation},
  };
  for (const auto& [q, expected] : cases) EXPECT_EQ(classify_question(q), expected) << q;
}

TEST(QuestionsClass, WordTests) {
  struct Case {
    const char* q;
    bool change;
    bool own;
    bool heavy;
  };
  // The three flags are independent. "Where is my desk?" concerns the speaker's own context
  // without needing reasoning, and "Why?" needs reasoning although it is a single word. "note"
  // must not be mistaken for "not".
  const Case cases[] = {
      {"Is it no longer supported?", true, false, true},
      {"Can it run without a GPU?", true, false, true},
      {"Why didn't it work?", true, false, true},
      {"Why didn\u2019t it work?", false, false, true},
      {"Is the note ready?", false, false, true},
      {"How does our API handle retries?", false, true, true},
      {"What does this codebase do?", false, true, true},
      {"What does the API do?", false, false, true},
      {"Why?", false, false, true},
      {"What does this function do?", false, false, true},
      {"What is the time complexity?", false, false, true},
      {"Who wrote the parser?", false, false, false},
      {"Where is my desk?", false, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_change_over_time_marker(c.q), c.change) << c.q;
    EXPECT_EQ(mentions_own_context(c.q), c.own) << c.q;
    EXPECT_EQ(is_reasoning_heavy(c.q), c.heavy) << c.q;
  }
  // This question is reasoning-heavy in the table above yet classed as a Factoid, so neither
  // result can stand in for the other.
  EXPECT_EQ(classify_question("What does this function do?"), C::Factoid);
  EXPECT_TRUE(is_compound_question("what is X and how does it work"));
  // A connector with nothing in front of it does not make a question compound.
  EXPECT_FALSE(is_compound_question("and how does it work"));
}

TEST(QuestionsClass, LocalAnswerConfidence) {
  using L = LocalAnswerConfidence;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* q;
    double score;
    L expected;
  };
  // Both limits are inclusive: 0.66 is Strong, 0.659 drops to Partial, and 0.35 is still Partial.
  // Below that the wording decides. A general question gets General, while one about "our" build
  // is Weak, unless it asks why and has some score, as 0.2 gives Partial and 0.0 does not.
  const Case cases[] = {
      {"What broke?", 0.66, L::Strong},
      {"What broke?", 0.659, L::Partial},
      {"What broke?", 0.35, L::Partial},
      {"What is the capital of France?", 0.2, L::General},
      {"Why did our build fail?", 0.2, L::Partial},
      {"Why did our build fail?", 0.0, L::Weak},
      {"What broke in our build?", 0.2, L::Weak},
      {"What broke in our build?", nan, L::Weak},
      {"What is the capital of France?", nan, L::General},
  };
  // The limits are passed as strong first, then partial. A NaN score fails every comparison and
  // must land in the low range, not count as a match.
  for (const auto& c : cases) EXPECT_EQ(local_answer_confidence(c.q, {0.66, 0.35}, c.score), c.expected) << c.q;
}

TEST(QuestionsClass, ExplanatoryCue) {
  // A cue needs something after it, so "Why?" and "Why not?" fail while "Why, do you think..."
  // passes. "Now" counts only together with "that". Quotes, brackets, commas and a non-breaking
  // space are skipped between words, and whole-word matching keeps "Sincerely" from passing as
  // "Since".
  const std::pair<const char*, bool> cases[] = {
      {"Why, do you think...", true},   {"Why not?", false},           {"Why?", false},
      {"Since when?", true},            {"Given that it fails,", true}, {"Now that we moved", true},
      {"Now then", false},              {"", false},                   {"  WHY   MUST it", true},
      {"Now that we ship, what?", true}, {"Why does it fail?", true},   {"Since 2019, what changed?", true},
      {"(Given) that", true},           {"Now, that is it", true},     {"What now?", false},
      {"Why\u00A0is it", true},         {"\"Now\" \"that\"", true},   {"Sincerely, Kim", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(starts_with_explanatory_cue(text), expected) << text;
}

TEST(QuestionsClass, NegationMarker) {
  // Markers are matched as whole words regardless of case, so "knot" and "Notes" do not count,
  // while the hyphen in "no-op" ends the word "no". "nothing" and "cannot" are not markers here.
  const std::pair<const char*, bool> cases[] = {
      {"Why doesn't it start?", true}, {"It is no longer used", true},  {"Is nothing there?", false},
      {"Why NOT?", true},              {"no-op handlers", true},        {"it isnt nt ready", true},
      {"Never again", true},           {"works without a cache", true}, {"cannot start", false},
      {"Is the knot tied?", false},    {"Notes on it", false},          {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(has_negation_marker(text), expected) << text;
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo

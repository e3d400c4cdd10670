/*
 * Runs tables of short questions and texts through the helpers that pick out names, contrast
 * subjects and since-terms, and compares the results with fixed expectations. Most tests loop over
 * a local list with EXPECT macros, so a failing row is reported with its input and the loop goes
 * on to the next one. List results are compared as whole vectors, which makes their order and any
 * repeats part of the contract.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core-algo/extract/answer_contrast.hpp"
#include "core-algo/extract/answer_names.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

using Strings = std::vector<std::string>;

// Phrases come back in text order and without repeats: the second Kafka adds nothing. The question
// also shapes the result, since naming Search leaves only Bob, while a question about the platform
// returns all four names from the same text.
TEST(AnswerNames, Phrases) {
  struct Case {
    std::string text, question;
    Strings want;
  };
  // Small differences in punctuation decide where a phrase ends. A comma splits Jane from Doe, but
  // the bracket in "Jane Doe (CTO)" does not, and "Jane Doe's" loses its possessive ending. A
  // number joins the word before it, as in "Version 2", while AWS standing alone gives no phrase.
  const std::vector<Case> cases = {
      {"Alice leads Payments, Bob leads Search", "Who leads Search?", {"Bob"}},
      {"Alice leads Payments, Bob leads Search", "Who leads the platform?", {"Alice", "Payments", "Bob", "Search"}},
      {"Alice leads Payments, Bob too", "Who leads Payments?", {"Alice", "Bob"}},
      {"The project moved to Berlin in March.", "Where did it move?", {"Berlin"}},
      {"Version 2 shipped", "Which version shipped?", {"Version 2"}},
      {"AWS hosts it", "Where is it hosted?", {}},
      {"Jane Doe's team", "Whose team?", {"Jane Doe"}},
      {"Jane, Doe", "Who?", {"Jane", "Doe"}},
      {"(see Appendix Two)", "Where?", {"Appendix Two"}},
      {"Acme (formerly Initech) won", "Who won?", {"Acme", "Initech"}},
      {"Jane Doe (CTO)", "Who?", {"Jane Doe CTO"}},
      {"Windows 11 and macOS", "Which systems?", {"Windows 11"}},
      {"Kafka, then Kafka again", "What?", {"Kafka"}},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_name_phrases(c.text, c.question), c.want) << c.text;
}

// The test is for the absence of lowercase letters, not the presence of capitals, so the empty
// string passes and digits and hyphens are ignored. The accented pair shows that case is also
// judged outside ASCII.
TEST(AnswerNames, NoLowercaseLetters) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true}, {"API", true}, {"K8S-2", true}, {"Api", false}, {"\u00C9T\u00C9", true}, {"\u00E9", false}};
  for (const auto& [t, want] : cases) EXPECT_EQ(has_no_lowercase_letters(t), want) << t;
}

// A subject needs a cue and a capitalised name that the cue governs. An article between them is
// skipped, so "before the Redis one" gives Redis, but "after Redis went down", "Kafka's rollout"
// and "API gateways" give nothing. Two cues in one question give two pairs in question order, with
// the cue stored in lowercase.
TEST(AnswerContrast, Subjects) {
  struct Case {
    std::string question;
    std::vector<ContrastSubject> want;
  };
  const std::vector<Case> cases = {
      {"What did we use before Kafka?", {{"Kafka", "before"}}},
      {"What replaced the Legacy Portal", {{"Legacy Portal", "replaced"}}},
      {"What happened after Redis went down?", {}},
      {"Which cache did we use before the Redis one?", {{"Redis", "before"}}},
      {"Who will look after Payments?", {}},
      {"What is it named after?", {}},
      {"What did we use before API gateways?", {}},
      {"Before Kafka's rollout, what ran?", {}},
      {"Before Kafka, and after Pulsar, what ran?", {{"Kafka", "before"}, {"Pulsar", "after"}}},
      {"What came before", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(contrast_subjects(c.question), c.want) << c.question;
}

// Each term keeps its unit when one follows: "1.5 GB" stays whole, and "3 weeks ago" is cut to "3
// weeks". A comma straight after the number leaves it bare, as with 2019. Leading blanks and
// letter case do not matter, but "Sincerely" must not pass for "since".
TEST(AnswerContrast, SinceTerms) {
  const std::vector<std::pair<std::string, Strings>> cases = {
      {"Since 2019, what changed?", {"2019"}},
      {"since 3 weeks ago, is it stable?", {"3 weeks"}},
      {"  SINCE v2 and 1.5 GB, what?", {"v2", "1.5 GB"}},
      {"Since the launch what changed?", {}},
      {"Since 4, what?", {"4"}},
      {"Sincerely 2019, yes", {}},
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(since_clause_terms(q), want) << q;
}

// A mention right behind its own cue does not count, so "Before Kafka we used RabbitMQ" is false
// although the name is there. Matching ignores case and accepts a hyphen as a word edge, but
// rejects "kafkaesque".
TEST(AnswerContrast, MentionsOutsideCue) {
  const std::vector<ContrastSubject> subjects = {{"Kafka", "before"}};
  const std::vector<std::pair<std::string, bool>> cases = {
      {"We moved off Kafka in May", true}, {"Before Kafka we used RabbitMQ", false}, {"kafkaesque", false},
      {"pre-kafka days", true},            {"", false}};
  for (const auto& [t, want] : cases) EXPECT_EQ(mentions_subject_outside_cue(subjects, t), want) << t;
  EXPECT_FALSE(mentions_subject_outside_cue({}, "Kafka"));
  // This variant takes the question itself instead of ready-made subjects. The question pairs
  // Kafka with "before", and the text names Kafka without that cue.
  EXPECT_TRUE(mentions_contrast_subject("What did we use before Kafka?", "Kafka was slow."));
}

// The two predicates differ in strictness. The word search ignores case, treats a hyphen as an
// edge and finds nothing for an empty word. The name check refuses all-capital words, single
// letters, words with digits, and also "May", despite its name-like shape.
TEST(AnswerContrast, WordTests) {
  const std::vector<std::tuple<std::string, std::string, bool>> ci = {
      {"pre-launch checks", "launch", true}, {"LAUNCH", "launch", true}, {"relaunch", "launch", false},
      {"x", "", false},                      {"Stra\u00DFe 5", "stra\u00DFe", true}};
  for (const auto& [t, w, want] : ci) EXPECT_EQ(contains_word_ci(t, w), want) << t << "|" << w;
  const std::vector<std::pair<std::string, bool>> names = {
      {"Redis", true}, {"API", false}, {"May", false}, {"X", false}, {"Route53", false}, {"\u00C9lan", true}};
  for (const auto& [w, want] : names) EXPECT_EQ(is_capitalised_name_word(w), want) << w;
}

// The result holds one flag for each text, in the same order. In the fourth row "jane" is flagged
// because the texts carry only part of Jane Doe: "doe-run" does not supply the other half.
// Capitalising Jane, or having "doe" stand as its own word in another text, clears the flag.
TEST(AnswerContrast, PartialNameFlags) {
  struct Case {
    std::string question;
    std::vector<std::string_view> texts;
    std::vector<bool> want;
  };
  const std::vector<Case> cases = {
      {"What did jane decide?", {"jane approved"}, {false}},
      {"What did Jane decide?", {"jane approved"}, {false}},
      {"Kafka Connect settings?", {"kafka is slow", "connect it"}, {false, false}},
      {"What did Jane Doe decide?", {"jane approved the budget", "the doe-run schedule moved"}, {true, false}},
      {"What did Jane Doe decide?", {"Jane approved the budget", "the doe-run schedule moved"}, {false, false}},
      {"What did Jane Doe decide?", {"jane approved", "doe decided", "jane again"}, {false, false, false}},
      {"Did Project May Launch ship?", {"project x", "the launch-day"}, {false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(partial_name_flags(c.question, c.texts), c.want) << c.question;
  // Each check below passes a one-element subspan, so a hit in one text cannot hide a miss in
  // another. Brackets, quotes and a possessive ending bound the word, while "janet" does not
  // contain it.
  const std::vector<std::string_view> texts = {"(jane) said", "x jane's", "janet", "\"jane\""};
  EXPECT_TRUE(occurs_as_bounded_word(std::span(texts).subspan(0, 1), "Jane"));
  EXPECT_TRUE(occurs_as_bounded_word(std::span(texts).subspan(1, 1), "Jane"));
  EXPECT_FALSE(occurs_as_bounded_word(std::span(texts).subspan(2, 1), "Jane"));
  EXPECT_TRUE(occurs_as_bounded_word(std::span(texts).subspan(3, 1), "Jane"));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo

namespace bv::core_algo {
// gtest finds this printer by argument-dependent lookup, so it has to sit in the namespace of
// ContrastSubject and not in the unnamed one above.
void PrintTo(const ContrastSubject& s, std::ostream* os) { *os << s.phrase << "/" << s.cue; }
}  // namespace bv::core_algo

/*
 * Checks whether a sentence in a document answers a question because of the heading above it. The
 * question is reduced to a lookup key and then to its significant words, the heading over the
 * sentence is located, and the two word sets are compared with some tolerance for endings. The
 * first tests cover these steps one by one, and the last covers the two final decisions built on
 * them.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core-algo/policy/questions/heading_questions.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

using Strings = std::vector<std::string>;

// The passage mixes layouts on purpose: text directly under a heading, text after a blank line, a
// second line that is not the first under its heading, and a heading ending in a carriage return
// that must not show up in the result.
constexpr std::string_view kPassage =
    "# Intro\nSome text.\n\n## How do I reset my password?\n\nOpen settings and press reset now.\n"
    "Another line here too.\n\n### Caching strategy\r\nWe cache results for ten minutes.";

TEST(QuestionsHeading, LookupKey) {
  // Several fillers in a row are removed from the front, including "tell me". If nothing but
  // fillers is present the text stays as it is, so the key does not become empty.
  const std::pair<const char*, const char*> cases[] = {
      {"so what is a cache", "what is a cache"},
      {"Okay, tell me how caching works", "how caching works"},
      {"Acha theek hai, which database", "which database"},
      {"Caching: what is it?", "Caching: what is it?"},
      {"um uh right", "um uh right"},
      {"", ""},
  };
  for (const auto& [q, key] : cases) EXPECT_EQ(heading_lookup_key(q), key) << q;
}

TEST(QuestionsHeading, SectionWords) {
  const HeadingWords plain = heading_section_words("what is the cache strategy");
  EXPECT_EQ(plain.words, (Strings{"cache", "strategy"}));
  EXPECT_FALSE(plain.negated);
  const HeadingWords negated = heading_section_words("don't skip the the tests, it is not optional");
  // Negation is reported through the flag and not the word list, so a caller comparing words alone
  // would miss it.
  EXPECT_EQ(negated.words, (Strings{"tests", "optional"}));
  EXPECT_TRUE(negated.negated);
}

TEST(QuestionsHeading, HeadingLine) {
  // The sentence must begin its line and be the first text under the heading. "press reset now."
  // fails the first condition and "Another line here too." the second. Leading spaces in the
  // sentence are ignored.
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"Open settings and press reset now.", "How do I reset my password?"},
      {"   Open settings and press reset now.", "How do I reset my password?"},
      {"We cache results for ten minutes.", "Caching strategy"},
      {"Some text.", "Intro"},
      {"Another line here too.", std::nullopt},
      {"press reset now.", std::nullopt},
      {"# Intro", std::nullopt},
      {"Not in the passage.", std::nullopt},
      {"  \n ", std::nullopt},
  };
  for (const auto& [sentence, heading] : cases)
    EXPECT_EQ(find_matching_heading_line(kPassage, sentence), heading) << sentence;
  // A heading mark with no text after it counts as no heading, rather than as an empty match.
  EXPECT_EQ(find_matching_heading_line("#\nText here.", "Text here."), std::nullopt);
}

TEST(QuestionsHeading, SuffixMatches) {
  // Only simple endings are bridged. "make" and "making" match despite the dropped "e", but "run"
  // and "running" do not because of the doubled consonant, and the short "use" matches "used" but
  // not "using".
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"cache", "caches", true}, {"cached", "cache", true}, {"cache", "caching", true}, {"make", "making", true},
      {"store", "stored", true}, {"use", "used", true},     {"use", "using", false},    {"run", "running", false},
      {"index", "indices", false}, {"cat", "cats", true},   {"go", "going", true},      {"cat", "dog", false},
  };
  for (const auto& [a, b, expected] : cases) EXPECT_EQ(words_match_modulo_suffix(a, b), expected) << a << " " << b;
}

TEST(QuestionsHeading, Answers) {
  struct Case {
    const char* question;
    const char* sentence;
    bool from_section;
    bool heading_question;
  };
  // The words must agree in both directions: "password" misses "reset" from the heading, and
  // "please" is one word too many. A negated question is refused outright. The second flag also
  // needs the heading itself to be a question, which "Caching strategy" is not.
  const Case cases[] = {
      {"how do i reset my password", "Open settings and press reset now.", true, true},
      {"so what is the caching strategy", "We cache results for ten minutes.", true, false},
      {"how do I not reset my password", "Open settings and press reset now.", false, false},
      {"password", "Open settings and press reset now.", false, false},
      {"how do i reset the password please", "Open settings and press reset now.", false, false},
      {"caching strategy", "Some text.", false, false},
      {"how do i reset my password", "Another line here too.", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer_from_heading_section(c.question, kPassage, c.sentence), c.from_section) << c.question;
    EXPECT_EQ(answer_heading_question(c.question, kPassage, c.sentence), c.heading_question) << c.question;
  }
  const std::string_view qa = "## Password?\nReset it here?\n\n## Reset?\nGo to settings.";
  // The heading fits here, but the line below it is itself a question and so cannot serve as an
  // answer.
  EXPECT_FALSE(answer_from_heading_section("password", qa, "Reset it here?"));
  EXPECT_TRUE(answer_from_heading_section("reset", qa, "Go to settings."));
  // The same question and heading were accepted above with "Go to settings."; the two-word "Go
  // there." is refused.
  EXPECT_FALSE(answer_from_heading_section("reset", "## Reset?\nGo there.", "Go there."));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo

/*
 * Checks how a turn with several questions is cut into a list, and the word helpers that tell a
 * question opener from filler. The tests share no state and run as tables of input and expected
 * value, with the input printed on failure. Expected lists are compared whole, so order, spacing
 * and the number of parts all count.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "core-algo/policy/questions/split_questions.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

using List = std::vector<std::string>;

// Short follow-ups such as "And you?" stay with a neighbouring question, and a tail without a
// question mark keeps the turn whole. A turn that is not cut comes back with its outer spaces,
// while the parts of a cut turn are trimmed.
TEST(QuestionsSplit, Turns) {
  const std::pair<const char*, List> cases[] = {
      {"What is your current role? Why are you leaving?",
       {"What is your current role?", "Why are you leaving?"}},
      {"Okay, so what's your current role? And why are you leaving?",
       {"Okay, so what's your current role?", "And why are you leaving?"}},
      {"What is your role? And you?", {"What is your role? And you?"}},
      {"What is X? Why?", {"What is X? Why?"}},
      {"What is X? What is Y? Thanks", {"What is X? What is Y? Thanks"}},
      {"What is X?", {"What is X?"}},
      {"no question mark here", {"no question mark here"}},
      {"Great? What is X? What is Y?", {"Great? What is X? What is Y?"}},
      {"Where are you from? How about you?", {"Where are you from? How about you?"}},
      {"How about you? What do you do? Where do you live?",
       {"How about you? What do you do?", "Where do you live?"}},
      {"  What is X? Why?  ", {"  What is X? Why?  "}},
      {"  What is X about?   How does Y work?  ", {"What is X about?", "How does Y work?"}},
      {"What is X about\uFF1F How does Y work\uFF1F", {"What is X about\uFF1F How does Y work\uFF1F"}},
      {"What is X about? And Y? How does Z work?", {"What is X about? And Y?", "How does Z work?"}},
      {"What do you do? Where did you study? What about yourself?",
       {"What do you do?", "Where did you study? What about yourself?"}},
      {"", {""}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(split_into_questions(text), expected) << text;
}

TEST(QuestionsSplit, OpenerAfterSkipWords) {
  // The caller supplies the skip words, so "Ok what is it" fails here because "ok" is not among
  // them.
  const std::array<std::string_view, 2> skips = {"and", "so"};
  const std::pair<const char*, bool> cases[] = {
      {"and so what is it", true}, {"and so", false},       {"", false},  {"what is", false},
      {"And, What's it?", false},   {"And, What's it for?", true},   {"and -- is it on", false}, {"Ok what is it", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(starts_with_question_opener(text, skips), expected) << text;
}

TEST(QuestionsSplit, KeysAndContentWords) {
  EXPECT_EQ(opener_key("What's"), "what");
  EXPECT_EQ(opener_key("(Who\u2019s"), "who");
  // A key is lower case without outer punctuation, and ends at a straight or curly apostrophe.
  EXPECT_EQ(opener_key("ok,"), "ok");
  EXPECT_EQ(opener_key("?!"), "");
  EXPECT_EQ(content_word_keys("Okay, so -- how about you?"), (List{"how", "about", "you"}));
  // Fillers are dropped from the front but kept once a content word has come.
  EXPECT_EQ(content_word_keys("what so and"), (List{"what", "so", "and"}));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo

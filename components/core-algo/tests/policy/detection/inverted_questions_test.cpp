#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core-algo/policy/detection/detection_words.hpp"
#include "core-algo/policy/detection/inverted_questions.hpp"
#include "core-algo/policy/detection/word_tables.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

struct InversionCase {
  std::string text;
  bool want;
};

void expect_inversions(bool frame, const std::vector<InversionCase>& cases) {
  for (const InversionCase& c : cases)
    EXPECT_EQ(detect_inverted_question(c.text, frame), c.want) << "«" << c.text << "» frame=" << frame;
}

TEST(DetectionInversion, WordsBreakFlagsAndStutters) {
  struct Case {
    const char* text;
    const char* words;
    const char* breaks;  // '1' for a set flag
  };
  const Case cases[] = {
      {"Is, this correct", "is this correct", "010"},
      {"I think , is it", "i think is it", "0010"},
      {"I think - is it", "i think is it", "0000"},
      {"I think \u2026 is it", "i think is it", "0000"},
      {". is it", "is it", "00"},
      {"(is) this correct", "is this correct", "000"},
      {"is is this", "is this", "00"},
      {"so, so is it", "so is it", "100"},
      {"I think, is is it", "i think is it", "0010"},  // a dropped stutter hands on its flag
      {"wh what do you think", "what do you think", "0000"},
      {"I think, i is this correct", "i think i is this correct", "001000"},
      {"a an i it", "a an i it", "0000"},
      {"\u0130S IT", "i\u0307s it", "00"},
  };
  for (const Case& c : cases) {
    const InversionWords iw = inversion_words(c.text);
    EXPECT_EQ(joined_words(iw.words), c.words) << c.text;
    std::string flags;
    for (bool b : iw.breaks) flags += b ? '1' : '0';
    EXPECT_EQ(flags, c.breaks) << c.text;
  }
}

TEST(DetectionInversion, LeadingInversionAndQuestionMark) {
  expect_inversions(false, {
                               {"is this correct?", false},
                               {"Is this correct", true},
                               {"IS THIS CORRECT", true},
                               {"Is, this correct", true},
                               {"(is) this correct", true},
                               {"so is this correct", true},
                               {"honestly, what do you think", true},
                               {"anyway is this correct", false},
                               {"alright is this correct", false},
                               {"look is this correct", false},
                               {"is is this correct", true},
                               {"wh what do you think", true},
                               {"did it work", false},
                               {"did they work", true},
                               {"has he gone", false},
                               {"has anyone seen it", true},
                               {"do you know", true},
                               {"can you know it", false},
                               {"don't you know it", false},
                               {"isn't there a way", true},
                               {"which is better", false},
                               {"which one do you prefer", true},
                               {"what kind of car do you drive", true},
                               {"what kind of red car do you drive", false},
                               {"what i do is code", false},
                               {"why is that", true},
                               {"", false},
                           });
  expect_inversions(true, {{"Is this correct", false}, {"IS THIS CORRECT", false}, {"so is this correct", false}});
}

TEST(DetectionInversion, EveryLeadFillerStillInverts) {
  for (std::string_view filler : detection::INVERSION_LEAD_FILLERS)
    EXPECT_TRUE(detect_inverted_question(std::string(filler) + " is this correct", false)) << filler;
}

TEST(DetectionInversion, LaterClauses) {
  expect_inversions(false, {
                               {"I was wondering, is this correct", true},
                               {"I think and is this correct", true},
                               {"I think is this correct", false},
                               {"I think. is this correct", true},
                               {"I think; is this correct", true},
                               {"I think! is this correct", true},
                               {"I think: is this correct", true},
                               {"I think - is this correct", false},
                               {"I think \u2026 is this correct", false},
                               {"I think, i is this correct", false},
                               {"I think , is it", true},
                               {"I think, why is that", true},
                           });
  // Later clauses still count with the frame flag set.
  expect_inversions(true, {{"I was wondering, is this correct", true}});
}

TEST(DetectionInversion, EmbeddedSecondPerson) {
  expect_inversions(false, {
                               {"I'm curious what would you do", true},
                               {"I'm curious whose is yours", false},
                               {"I'm curious what would it cost for a your team", true},
                               {"I'm curious what would it cost for a big your team", false},
                               {"I know what would you do", false},
                               {"she said what would you do", false},
                               {"he was totally like what would you do", true},
                               {"he was like totally what would you do", false},
                               {"I asked what would you do", false},
                               {"I wanted to know what would you do", false},
                               {"he said that what do you say", false},
                               {"we wonder ok what do you say", false},
                               {"we ponder what do you say", false},
                               {"we ponder whats it called you know", false},
                               {"we ponder what is it called you", false},
                               {"we ponder what did you do", true},
                           });
}

TEST(DetectionInversion, FixedPhrasesAndOpenFloor) {
  expect_inversions(false, {
                               {"I wonder is there anything else", true},
                               {"there is there any", true},
                               {"so do you agree", true},
                               {"I guess would you think so", true},
                               {"any ideas", true},
                               {"any questions", true},
                               {"so, any thoughts", true},
                               {"okay any comments", true},
                               {"I have any ideas", false},
                               {"any idea", false},
                               {"any others", false},
                               {"any feedback", false},
                               {"did you ever go there", true},
                               {"I said do you remember", true},
                               {"tell me have you tried it", true},
                               {"I know have you tried", true},
                               {"I know what have you tried", false},
                               {"and what about you", true},
                               {"and how about yourself", true},
                               {"and what of you", true},
                               {"what if it rains", true},
                               {"I know, what if it rains", true},
                               {"I know what if it rains", false},
                               {"foo, what if", false},
                               {"so what happens next", true},
                               {"I see what happened there", false},
                               {"what happened to him", true},
                           });
}

TEST(DetectionInversion, Tags) {
  expect_inversions(false, {
                               {"we go to the office, right", true},
                               {"you did that right", false},
                               {"that's all right", false},
                               {"we turn left right", false},
                               {"a b c d e do f g h right", false},
                               {"z0 do y0 y1 y2 y3 y4 right", true},
                               {"go on right", false},
                               {"you never call me do you", true},
                               {"I don't think you can do it", false},
                               {"not a b isn't is it", true},
                               {"not a b you is it", false},
                               {"not is it", false},
                               {"we are not late are we", true},
                               {"it never works does it", false},
                               {"this is nice, isn't it", true},
                               {"I was right, wasn't I", true},
                               {"a wasn't I", false},
                           });
}

TEST(DetectionInversion, TrailingOr) {
  expect_inversions(false, {
                               {"we could go left or", true},
                               {"A B C OR", false},
                               {"A B C Or", true},
                               {"1 2 3 or", true},
                               {"\u00C9 B C or", true},
                               {"\u00C9 B C OR", false},
                               {"left or", false},
                               {"IS THIS CORRECT OR", true},
                           });
}

TEST(DetectionInversion, WordTests) {
  const DetectionWords w{"they", "asked", "what", "we", "did"};
  EXPECT_TRUE(has_ask_cue_before(w, 2));
  EXPECT_TRUE(has_ask_cue_before(w, 5));
  EXPECT_FALSE(has_ask_cue_before(w, 1));
  const DetectionWords far{"asked", "a", "b", "c", "d", "what"};
  EXPECT_FALSE(has_ask_cue_before(far, 5));
  EXPECT_TRUE(has_ask_cue_before(far, 4));
  const DetectionWords wanted{"i", "wanted", "to", "find", "why"};
  EXPECT_TRUE(has_ask_cue_before(wanted, 4));
  EXPECT_FALSE(has_ask_cue_before(wanted, 3));  // the triple must end before the question word
  for (auto [word, past] :
       {std::pair{"used", true}, {"fled", true}, {"red", false}, {"went", true}, {"goes", false}, {"broke", true}}) {
    EXPECT_EQ(is_past_tense_verb(word), past) << word;
  }
  EXPECT_TRUE(is_second_person_word("you'll"));
  EXPECT_FALSE(is_second_person_word("u"));
  const DetectionWords gap{"what", "this", "is", "it"};
  EXPECT_FALSE(is_wh_inversion_at(gap, 0, 2));
  const DetectionWords ok{"what", "car", "is", "it"};
  EXPECT_TRUE(is_wh_inversion_at(ok, 0, 2));
  EXPECT_FALSE(is_inverted_at(ok, 3));
  EXPECT_FALSE(is_inverted_at(ok, 9));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo

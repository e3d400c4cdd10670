/*
 * Checks the text rules that judge how a spoken or typed turn ends: whether it closes a sentence,
 * should end in a question mark, holds a question, or stops where more words must follow. Each
 * test runs one table through one rule, except that two functions share the punctuation table.
 * Near-identical rows with opposite results mark where each rule changes its answer.
 */
#include <gtest/gtest.h>

#include <string>

#include "core-algo/policy/questions/turn_text.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

struct BoolCase {
  const char* text;
  bool expected;
};

// A final period does not count after an abbreviation in either case, a number, or the word "no".
// Trailing spaces are ignored, and full-width marks end a sentence too.
TEST(QuestionsTurnText, EndsSentence) {
  const BoolCase cases[] = {
      {"Where do you live?", true}, {"Call me tomorrow.", true},     {"Ask Dr.", false},
      {"We use tools, e.g.", false}, {"The answer is no.", false},  {"It was version 2.", false},
      {"Really!", true},            {"本当？", true},                {".", false},
      {"okay", false},              {"", false},                    {"Done.   ", true},
      {"End of story\u3002", true}, {"The MRS.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(turn_ends_sentence(c.text), c.expected) << c.text;
}

// Just a single final period after a question word is replaced; an ellipsis stays. Unchanged text
// keeps its outer spaces, and the curly apostrophe in "Isn’t" does not match.
TEST(QuestionsTurnText, PunctuateAsQuestion) {
  const std::pair<const char*, const char*> cases[] = {
      {"What is your name.", "What is your name?"},
      {"What is your name...", "What is your name..."},
      {"I like it.", "I like it."},
      {"It works.", "It works."},
      {"Isn't it late.  ", "Isn't it late?"},
      {"Isn\u2019t it late.", "Isn\u2019t it late."},
      {"(How) is it.", "(How) is it?"},
      {"\u201CWhy is it so.", "\u201CWhy is it so?"},
      // The first word ends at Unicode white space, not only at ASCII.
      {"What\u00A0is it.", "What\u00A0is it?"},
      {"What is it.\u3000", "What is it?"},
      {"Whatever you say.", "Whatever you say."},
      {"  .", "  ."},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    // Both functions must give the same output for every row, so a change to one has to be carried
    // over to the other.
    EXPECT_EQ(punctuate_as_question(in), out) << in;
    EXPECT_EQ(leading_question_word(in), out) << in;
  }
}

TEST(QuestionsTurnText, QuestionOpenerClause) {
  const BoolCase cases[] = {
      {"Is that right? Thanks", true}, {"Is that right? I think so", false}, {"I was there. Did you go", true},
      {"I was there. And did you go!", true}, {"So, well what", true},      {"Fine", false},
      {"Is it? ...", true},            {"so um", false},                     {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_question_opener_clause(c.text), c.expected) << c.text;
}

TEST(QuestionsTurnText, OpenRequest) {
  const BoolCase cases[] = {
      {"Can you tell me", true},   {"Tell me", true},         {"Me", false},
      {"Could you explain", true}, {"I will explain it", false}, {"please tell us", true},
      {"tell it", false},          {"", false},               {"Can you walk me,", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ends_on_open_request(c.text), c.expected) << c.text;
}

// A preposition left at the end of a question can be complete, as in "Where are you from", yet
// "What did you talk about" still counts as open. Empty text counts as open too.
TEST(QuestionsTurnText, FunctionWordEnding) {
  const BoolCase cases[] = {
      {"I went to the", true},
      {"to the", true},
      {"the end", false},
      {"What are you looking for", false},
      {"Where are you from", false},
      {"Who were they talking to", false},
      {"What did you talk about", true},
      {"Tell me about", true},
      {"What is that", false},
      {"What do you think about that", false},
      {"Why did you do that", false},
      {"And that is why", true},
      {"Is it this and why", false},
      {"Do you like", false},
      {"What would you like", true},
      {"I'd like", true},
      {"What is it like", false},
      {"What does it look like", false},
      {"What is it or like", true},
      {"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ends_on_function_word(c.text), c.expected) << c.text;
}

// "Short one." has ten characters and passes, while "Tiny one." has nine and fails. A closing
// bracket or backtick is also accepted as an end.
TEST(QuestionsTurnText, CompleteSentence) {
  const BoolCase cases[] = {
      {"It returns a list.", true},       {"Short one.", true},
      {"Tiny one.", false},               {"  See the docs (below)  ", true},
      {"A long sentence without an end", false}, {"Run `make test`", true},
      {"ééééééééé.", true},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_complete_sentence(c.text), c.expected) << c.text;
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo

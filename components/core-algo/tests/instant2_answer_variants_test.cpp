#include <gtest/gtest.h>

#include "core-algo/instant/answer_variants.hpp"

namespace bv::core_algo {
namespace {

TEST(AnswerVariants, TermInQuestionPart) {
  struct Case {
    const char* text;
    const char* question;
    const char* term;
    bool expected;
  };
  const Case cases[] = {
      // Two parts; the question's words sit only in the second.
      {"Berlin hosts the archive, and Nova runs the billing service.", "Who runs billing?", "Nova", true},
      {"Berlin hosts the archive, and Nova runs the billing service.", "Who runs billing?", "Berlin", false},
      // A pronoun-led clause joins the one before: a single part.
      {"Berlin hosts the archive, and he runs the billing service.", "Who runs billing?", "Berlin", true},
      // No ";" and no ", and ": always true.
      {"Berlin hosts the archive and Nova runs billing.", "Who runs billing?", "Berlin", true},
      // Semicolons cut too.
      {"Berlin hosts the archive; Nova runs the billing service.", "Who runs billing?", "Berlin", false},
      // No part shares a word with the question.
      {"Berlin hosts the archive; Nova runs payroll.", "What colour is the sky?", "Berlin", true},
      // Every part is a best part.
      {"Berlin runs billing; Nova runs billing too.", "Who runs billing?", "Berlin", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(term_in_question_part(c.text, c.question, c.term), c.expected) << c.text << " / " << c.term;
}

}  // namespace
}  // namespace bv::core_algo

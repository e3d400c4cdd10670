#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core-algo/checks/question_terms.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

using Texts = std::vector<std::string>;

// The instant answers' own tests, as the callers pass them.
bool capitalised_with_digit(std::string_view w) {
  return !w.empty() && w.front() >= 'A' && w.front() <= 'Z' && w.find_first_of("0123456789") != std::string_view::npos;
}

TEST(ChecksQuestionTerms, CodeWords) {
  EXPECT_EQ(question_code_words("Does the X1-Pro beat GPT4, gpt5 or 4K?", capitalised_with_digit),
            (Texts{"x1-pro", "gpt4"}));
  EXPECT_EQ(question_code_words("", capitalised_with_digit), Texts{});
}

TEST(ChecksQuestionTerms, TableSentences) {
  std::vector<SentenceSpan> units = {
      {"p1", "| a | b |\n\n  | c | d |", 0, 0, 0},
      {"p1", "Plain sentence.", 0, 0, 1},
      {"p2", "| other | passage |", 0, 0, 2},
      {"p1", "| small |", 0, 0, 3},
  };
  // The stand-in row builder makes 13 records for the first unit and 2 for the last.
  auto rows = [](std::string_view, const SentenceSpan& unit) {
    std::vector<AnswerSentence> out(unit.ordinal == 0 ? 13 : 2);
    for (AnswerSentence& s : out) s.label = unit.source;
    return out;
  };
  auto got = table_sentences_of_passage("p1", "text", units, rows);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), 13u);
  EXPECT_FALSE(is_table_unit(units[1], "p1"));
  EXPECT_FALSE(is_table_unit(units[2], "p1"));
  EXPECT_TRUE(is_table_unit(units[3], "p1"));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo

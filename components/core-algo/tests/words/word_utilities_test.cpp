#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core-algo/words/word_utilities.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

using Words = std::vector<std::string>;

TEST(TextWordUtilities, PrecededByContrastWord) {
  struct Case {
    std::string before;
    bool want;
  };
  const Case cases[] = {
      {"as opposed to the ", false}, {"not the ", true},  {"instead, the", true},   {"    ", false},
      {"", false},                   {"unlike", true},    {"Not the", false},       {"not a big ", false},
      {"replaced  --  ", true},      {"we use x than", true},
  };
  for (const Case& c : cases) EXPECT_EQ(preceded_by_contrast_word(c.before), c.want) << '"' << c.before << '"';
}

TEST(TextWordUtilities, LineAccessors) {
  const std::string text = "fn a() {\n  // note\n\n  return 1;\n}";
  const LineSpans lines = {{0, 8}, {9, 18}, {19, 19}, {20, 31}, {32, 33}};
  EXPECT_EQ(line_text(text, lines, 3), "  return 1;");
  const bool want[] = {true, false, false, true, true};
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(is_code_body_line(text, lines, i), want[i]) << i;
  const LineSpans one = {{0, 6}};
  EXPECT_FALSE(is_code_body_line("\"\"\"doc", one, 0));  // a docstring marker line
}

TEST(TextWordUtilities, PushJoinedPhraseKeepsDistinctPhrases) {
  PhraseCollector c;
  push_joined_phrase(c);
  EXPECT_TRUE(c.phrases.empty());
  c.words = {"New", "York"};
  push_joined_phrase(c);
  c.words = {"New", "York"};
  push_joined_phrase(c);
  c.words = {"York", "New"};
  push_joined_phrase(c);
  EXPECT_EQ(c.phrases, (Words{"New York", "York New"}));
  EXPECT_TRUE(c.words.empty());
}

TEST(TextWordUtilities, CollapseInitialisms) {
  struct Case {
    Words words;
    Words initialisms;
    Words want;
  };
  const Case cases[] = {
      {{"what", "is", "the", "application", "programming", "interface"}, {"api"}, {"what", "is", "the", "api"}},
      {{"application", "programming"}, {"api"}, {"application", "programming"}},
      {{"api", "application", "programming", "interface"}, {"api"}, {"api", "api"}},
      {{"a", "p", "i", "a", "p", "i"}, {"api"}, {"api", "a", "p", "i"}},  // only the first expansion
      {{"domain", "name", "system", "and", "tls"}, {"", "dns", "dn"}, {"dns", "and", "tls"}},
  };
  for (const Case& c : cases) EXPECT_EQ(collapse_initialisms(c.words, c.initialisms), c.want);
}

TEST(TextWordUtilities, ReferenceAndFillerFilters) {
  EXPECT_FALSE(is_contrast_word("these"));
  EXPECT_TRUE(is_contrast_word("theses"));
  EXPECT_TRUE(is_contrast_word("The"));
  EXPECT_TRUE(is_contrast_word("faster"));
  EXPECT_FALSE(is_not_filler_word("actually"));
  EXPECT_FALSE(is_not_filler_word("um"));
  EXPECT_TRUE(is_not_filler_word("actual"));
  EXPECT_TRUE(is_not_filler_word("Well"));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo

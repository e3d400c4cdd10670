/*
 * Checks a family of trimming functions that narrow a string view from one or both ends and differ
 * in which characters they leave there. Functions with the same signature share one table, which
 * also runs each of them on empty input. Further tests fix where an empty result points and which
 * words count as quantity words.
 */
#include <gtest/gtest.h>

#include <string>

#include "core-algo/text/trims.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

using Trim = std::string_view (*)(std::string_view);

TEST(TextTrims, Table) {
  struct Case {
    const char* name;
    Trim trim;
    // The input is owned by the row, so the view a trimmer returns stays valid while it is
    // compared.
    std::string in, out;
  };
  // Trimming stops at the first character outside the function's set, so inner characters survive:
  // `;, a; b ,;` becomes ` a; b ` because the space is not in that set. Likewise `"(x)."` loses
  // its closing quote but keeps `).`, as the full stop ends the trim from that side.
  const Case cases[] = {
      {"alnum brackets", trim_to_alnum, "(word).", "word"},
      {"alnum keeps inner comma", trim_to_alnum, "\"red, green\"", "red, green"},
      {"alnum accents and superscript", trim_to_alnum, "\xC2\xBF\xC3\xA9t\xC3\xA9\xC2\xB2?", "\xC3\xA9t\xC3\xA9\xC2\xB2"},
      {"alnum nothing stays", trim_to_alnum, "...", ""},
      {"letters drop digits", trim_to_letters, "42abc7.", "abc"},
      {"apostrophe keeps ascii", trim_to_alnum_apostrophe, "'tis'", "'tis'"},
      {"apostrophe drops typographic", trim_to_alnum_apostrophe, "dogs\xE2\x80\x99", "dogs"},
      {"quotes keep both", trim_to_alnum_quotes, "'dogs\xE2\x80\x99", "'dogs\xE2\x80\x99"},
      {"hyphen", trim_to_alnum_hyphen, "(-fast-)", "-fast-"},
      {"ampersand", trim_to_alnum_ampersand, "&co.", "&co"},
      {"hyphen apostrophe", trim_to_alnum_hyphen_apostrophe, "\"-rock'n'roll'\"", "-rock'n'roll'"},
      {"percent", trim_to_alnum_percent, "(45%)", "45%"},
      {"underscore hash", trim_to_alnum_underscore_hash, "`#max_len_`", "#max_len_"},
      {"semicolons commas", trim_semicolons_commas, ";, a; b ,;", " a; b "},
      {"clause punctuation", trim_clause_punctuation, "(why?)", "why"},
      {"clause punctuation keeps curly and hyphen", trim_clause_punctuation, "\xE2\x80\x9Cok\xE2\x80\x9D-", "\xE2\x80\x9Cok\xE2\x80\x9D-"},
      {"quote bracket", trim_quote_bracket_punctuation, "\"(x).\"", "x)."},
      {"end alnum", trim_end_to_alnum, "..ab!!", "..ab"},
      {"end alnum none", trim_end_to_alnum, "!!", ""},
      {"end space comma hyphen", trim_end_space_comma_hyphen, "word, -", "word"},
      {"end space comma hyphen stops at stop", trim_end_space_comma_hyphen, "word., ", "word."},
      {"start alnum", trim_start_to_alnum, "** 12 x", "12 x"},
      {"start backtick hash", trim_start_to_alnum_backtick_hash, " `#x`", "`#x`"},
      {"start list marks", trim_start_list_marks, " *+- - item", "item"},
      {"start bullet stops at plus", trim_start_bullet_marks, " *-+ item", "+ item"},
      {"start space comma hyphen colon", trim_start_space_comma_hyphen_colon, ", - : rest", "rest"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.trim(c.in), c.out) << c.name;
    EXPECT_EQ(c.trim(""), "") << c.name;
  }
}

// Even an empty result has a meaningful position. For `--`, subtracting the input's data pointer
// gives 0, 2 and 0 for the two-sided, start and end trims, so code that derives offsets from views
// must not swap one for another.
TEST(TextTrims, EmptyResultsSitAtTheTrimmedEnd) {
  const std::string s = "--";
  EXPECT_EQ(trim_to_alnum(s).data(), s.data());
  EXPECT_EQ(trim_start_to_alnum(s).data(), s.data() + s.size());
  EXPECT_EQ(trim_end_to_alnum(s).data(), s.data());
  // A view, not a copy.
  const std::string w = "(x)";
  EXPECT_EQ(trim_to_alnum(w).data(), w.data() + 1);
}

// The predicate is negated: false means the word is a count word. It compares exactly, so callers
// have to lower-case and trim first, and `twenty` is not on its list.
TEST(TextTrims, CountWords) {
  EXPECT_FALSE(is_not_count_word("many"));
  EXPECT_FALSE(is_not_count_word("number"));
  EXPECT_TRUE(is_not_count_word("Many"));
  EXPECT_TRUE(is_not_count_word("many?"));
  EXPECT_TRUE(is_not_count_word("twenty"));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo

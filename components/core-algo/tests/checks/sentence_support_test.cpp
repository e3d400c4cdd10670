/*
 * Tests how an answer sentence is checked against its source passages, from the small text helpers
 * up to the whole check. The helpers bring numbers to one spelling, strip words of punctuation and
 * recognise number words, months, identifiers and German text. The whole check returns the claims
 * it could not find in the material, in the answer's own wording. An empty list therefore means
 * either that everything was found or that nothing was claimed.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core-algo/checks/number_text.hpp"
#include "core-algo/checks/sentence_support.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

using Texts = std::vector<std::string>;

TEST(ChecksSentenceSupport, NumberTexts) {
  struct Case {
    const char* text;
    Texts want;
  };
  // Both sides of a comparison must end up in one spelling. "$1,200.50" loses the group comma and
  // the trailing zero and becomes 1200.5, and 007 becomes 7. A comma directly between digits joins
  // them, so "1,2,3" is 123, while "1, 2" stays two numbers. Text with two dots, such as 1.2.3, is
  // kept as it stands.
  const Case cases[] = {
      {"$1,200.50", {"1200.5"}}, {"3.", {"3"}},          {"1.2.3", {"1.2.3"}},  {"12:30", {"12", "30"}},
      {"007", {"7"}},            {"0.50", {"0.5"}},     {"000", {"0"}},       {"a1b22", {"1", "22"}},
      {"1,2,3", {"123"}},        {"1, 2", {"1", "2"}},  {".5", {"5"}},        {"no digits", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(number_tokens(c.text), c.want) << c.text;
  // Only the comma with a digit directly on both sides goes; a space on either side or a letter
  // keeps it.
  EXPECT_EQ(remove_digit_group_commas("1,200, 3 ,4 a,b 5,"), "1200, 3 ,4 a,b 5,");
  EXPECT_EQ(normalize_number_text("0.0"), "0");
  // Halves round up here; rounding to the even neighbour would give 2.
  EXPECT_EQ(rounded_decimal_text(2.5), "3");
  // A value too large for 64 bits stops at the greatest unsigned 64-bit number instead of wrapping
  // round.
  EXPECT_EQ(rounded_decimal_text(1e30), "18446744073709551615");
}

TEST(ChecksSentenceSupport, WordTests) {
  EXPECT_EQ(clean_answer_word("(Google's)"), "Google");
  // The typographic apostrophe takes three bytes in UTF-8, and the comma after it has to go first
  // before the possessive ending is visible.
  EXPECT_EQ(clean_answer_word("Anna\xE2\x80\x99s,"), "Anna");
  // Marks are taken off the ends only, so the underscore inside the name stays.
  EXPECT_EQ(clean_answer_word("`#max_len`"), "max_len");
  EXPECT_EQ(clean_answer_word("..."), "");

  EXPECT_EQ(number_word_value("Twelve"), 12u);
  EXPECT_EQ(number_word_value("hundred"), 100u);
  EXPECT_EQ(number_word_value("twentyone"), std::nullopt);

  struct Month {
    const char* word;
    std::optional<unsigned> month;
  };
  // A month needs its capital, which keeps the verb "march" out. Besides the full name, the
  // beginnings with three or four letters in this table are accepted, so Marc gives 3, but Septe
  // with five and Ma with two are not.
  const Month months[] = {{"March", 3},         {"Sept", 9},  {"Marc", 3},       {"May", 5},  {"September", 9},
                          {"march", std::nullopt}, {"Septe", std::nullopt}, {"Ma", std::nullopt}, {"Junes", std::nullopt}};
  for (const Month& m : months) EXPECT_EQ(month_number(m.word), m.month) << m.word;

  struct Ident {
    const char* word;
    bool want;
  };
  // An underscore, an inner capital, or a digit joined to letters marks an identifier. A dot
  // between single letters (a.b, e.g), a leading dot, a closing dot or a hyphen between plain
  // words does not. The last row has its inner capital after a letter outside ASCII.
  const Ident idents[] = {{"max_len", true},    {"getValue", true}, {"report.pdf", true}, {"rev2.1", true},
                          {"COVID-19", true},   {"5-year", true},   {"a.b", false},       {".bashrc", false},
                          {"e.g", false},       {"well-known", false}, {"Paris", false},  {"end.", false},
                          {"\xC3\xA9t\xC3\xA9X", true}};
  for (const Ident& i : idents) EXPECT_EQ(looks_like_identifier(i.word), i.want) << i.word;

  EXPECT_TRUE(answer_looks_german("Die Firma und das Team"));
  EXPECT_FALSE(answer_looks_german("Die Firma and das Team"));  // one English word is enough
  EXPECT_FALSE(answer_looks_german("DIE Firma und Team"));      // capitals are left out
  EXPECT_FALSE(answer_looks_german("plain English text"));
}

TEST(ChecksSentenceSupport, Outcomes) {
  struct Case {
    const char* name;
    const char* answer;
    std::vector<std::string_view> passages;
    // Extra text counts as material when a claim is looked up, but derived values are never
    // computed from it, as the row "derived from passages only" shows.
    std::optional<std::string_view> extra;
    // Two switches: the first lets number words such as "three" count as claims, the second
    // accepts numbers that can be worked out from the passages.
    bool number_words, derived;
    // Claims are listed as the answer writes them, so an unsupported "5-year" comes back whole and
    // not as 5.
    Texts want;
  };
  // In the derived rows 1,200 + 1,800 = 3000 supports the total, (1,800 - 1,200) / 1,200 is the 50
  // percent, 2021 - 2018 gives 3 years, and the list of three colours gives 3 items. The total is
  // refused for "people" because the passage counts users. Acronyms are matched with initials,
  // while the short AI is accepted because "maintain" contains those letters. For COVID-19 the
  // number 19 is found, but the name as a whole is not, so it is listed.
  const Case cases[] = {
      {"empty answer", "", {"anything"}, std::nullopt, true, false, {}},
      {"nothing asserted", "we talked about the plan", {}, std::nullopt, true, false, {}},
      {"percent against %", "We cut costs by 30 percent", {"costs fell 30%"}, std::nullopt, true, false, {}},
      {"number word found as digits", "It took three weeks", {"3 weeks"}, std::nullopt, true, false, {}},
      {"number word unsupported", "It took three weeks", {"two weeks"}, std::nullopt, true, false, {"three"}},
      {"number words off", "It took three weeks", {"two weeks"}, std::nullopt, false, false, {}},
      {"one never a number", "We hired one person", {"nothing"}, std::nullopt, true, false, {}},
      {"One after the first word is a term", "We hired One person", {"nothing"}, std::nullopt, true, false, {"One"}},
      {"month as number", "We launched in March", {"launched 3/2020"}, std::nullopt, true, false, {}},
      {"first-word month makes no claim", "March was busy", {"nothing"}, std::nullopt, true, false, {}},
      {"unknown name", "We moved to Kubernetes", {"we moved clusters"}, std::nullopt, true, false, {"Kubernetes"}},
      {"lower case no claim", "We moved to kubernetes", {"we moved clusters"}, std::nullopt, true, false, {}},
      {"acronym from initials", "Our API", {"the application programming interface"}, std::nullopt, true, false, {}},
      {"two-letter acronym by substring", "Our AI", {"we maintain it"}, std::nullopt, true, false, {}},
      {"acronym unsupported", "Our SDK", {"the application programming interface"}, std::nullopt, true, false, {"SDK"}},
      {"number with unit suffix", "A 5-year plan", {"a plan"}, std::nullopt, true, false, {"5-year"}},
      {"number with unit suffix supported", "A 5-year plan", {"5 years"}, std::nullopt, true, false, {}},
      {"code name asserts term", "We saw COVID-19", {"19 cases"}, std::nullopt, true, false, {"COVID-19"}},
      {"version asserts both", "Use rev2.1 now", {"rev2.1 is current"}, std::nullopt, true, false, {}},
      {"possessive tested bare", "We use Google's tools", {"google tools"}, std::nullopt, true, false, {}},
      {"listed once", "Atlas beat Atlas twice", {"nothing"}, std::nullopt, true, false, {"Atlas"}},
      {"german nouns no claims", "Die Firma und das Team", {"nichts"}, std::nullopt, true, false, {}},
      {"german capitals claim", "Die Firma und das SAP", {"nichts"}, std::nullopt, true, false, {"SAP"}},
      {"punctuation only", "We -- ok", {}, std::nullopt, true, false, {}},
      {"code mark", "Run `deploy` now", {"run it"}, std::nullopt, true, false, {"deploy"}},
      {"extra text is material", "Ask Maria", {"nothing"}, "What did Maria say?", true, false, {}},
      {"thousands read whole", "We had 1,200 users", {"1200 users signed up"}, std::nullopt, true, false, {}},
      {"empty material", "We had 12 users", {}, std::nullopt, true, false, {"12"}},
      // Derived values: only when asked for, and only for a fitting unit.
      {"derived total off", "In all 3000 users", {"It grew from 1,200 users to 1,800 users."}, std::nullopt, true,
       false, {"3000"}},
      {"derived total on", "In all 3000 users", {"It grew from 1,200 users to 1,800 users."}, std::nullopt, true,
       true, {}},
      {"derived change on", "Usage grew 50 percent", {"It grew from 1,200 users to 1,800 users."}, std::nullopt,
       true, true, {}},
      {"derived unit must fit", "In all 3000 people", {"It grew from 1,200 users to 1,800 users."}, std::nullopt,
       true, true, {"3000"}},
      {"derived year span", "I worked there for 3 years", {"Worked there 2018 \xE2\x80\x93 2021."}, std::nullopt,
       true, true, {}},
      {"derived year span off", "I worked there for 3 years", {"Worked there 2018 \xE2\x80\x93 2021."}, std::nullopt,
       true, false, {"3"}},
      {"derived from passages only", "There were 3 items", {"nothing"}, "red, green, blue", true, true, {"3"}},
      {"derived count", "There were 3 items", {"red, green, blue"}, std::nullopt, true, true, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(check_sentence_support(c.answer, c.passages, c.extra, c.number_words, c.derived), c.want) << c.name;
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo

/*
 * Checks how names are recognised, gathered and compared, together with small helpers for
 * brackets, dates, passages and lines. The name tests build up from one word to lower-cased terms,
 * runs of words and pairs of first and last name. Later tests cover functions that depend on
 * position or order: a bracket depth carried between calls, a start index, a skip count, and a
 * search that stops at its first hit.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core-algo/words/name_phrases.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

using Views = std::vector<std::string_view>;
using Words = std::vector<std::string>;

TEST(WordsNamePhrases, IsNameLikeWord) {
  struct Case {
    const char* word;
    bool want;
  };
  // A capital, or a hyphen together with a digit, makes a word name-like: `atlas-2` passes and
  // `kube` does not. Excluded words match as a whole, so `Theory` passes although `The` fails.
  // Length is measured in bytes, which is why a lone accented capital passes and `X` does not.
  const Case cases[] = {
      {"Kubernetes", true}, {"Atlas-2", true}, {"atlas-2", true}, {"The", false},  {"May", false},
      {"Monday", false},    {"X", false},      {"\xC3\x89", true},  // two bytes, upper case
      {"x-", false},        {"-x", false},     {"1999", false},  {"--", false},  {"", false},
      {"a--b", false},      {"v2-beta", true}, {"kube", false},  {"Theory", true}, {"x_y-z", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_name_like_word(c.word), c.want) << c.word;
}

TEST(WordsNamePhrases, CapitalizedNameTerms) {
  struct Case {
    const char* text;
    Words want;
  };
  // The opening `Kubernetes` is left out, as any first word may be capitalised, but the hyphenated
  // `Azure-hosted` is kept in the same place. Duplicates stay in the result.
  const Case cases[] = {
      {"Kubernetes runs on Google Cloud's nodes", {"google", "cloud"}},
      {"Azure-hosted Postgres", {"azure-hosted", "postgres"}},
      {"we use Node.js and Postgres", {"node", "js", "postgres"}},  // split at '.'
      {"ask Alice, then Alice again", {"alice", "alice"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(capitalized_name_terms(c.text), c.want) << c.text;
}

TEST(WordsNamePhrases, NameRuns) {
  struct Case {
    const char* text;
    Words want;
  };
  // Neighbouring name words join into one entry. A plain number may extend a run, as in `Windows
  // 10`, but `22.04` does not. Unlike the terms above, runs keep their case, drop duplicates and
  // may begin at the first word.
  const Case cases[] = {
      {"We moved from Windows 10 to Ubuntu 22.04, then to Fedora.", {"Windows 10", "Ubuntu", "Fedora"}},
      {"Alice met Alice", {"Alice"}},
      {"version 11 of Windows", {"Windows"}},  // a number cannot start a run
      // A bracket closes the run only after its word has joined it.
      {"Google Cloud Platform (GCP) hosts Atlas", {"Google Cloud Platform GCP", "Atlas"}},
      {"Azure-hosted Postgres: fast", {"Azure-hosted Postgres"}},
      {"Acme's Rocket ships", {"Acme Rocket"}},
      {"Atlas ... Orion", {"Atlas", "Orion"}},  // a word that trims to nothing closes the run
      {"The Thing", {"Thing"}},
  };
  for (const auto& c : cases) EXPECT_EQ(name_runs(c.text), c.want) << c.text;
}

TEST(WordsNamePhrases, FullNamePairs) {
  using Pairs = NamePairs;
  EXPECT_EQ(full_name_pairs("Did Jane Smith meet Bob Lee's team?"), (Pairs{{"Jane", "Smith"}, {"Bob", "Lee"}}));
  // Three capitalised words in a row give two overlapping pairs that share the middle word, since
  // the text does not tell which two form the name.
  EXPECT_EQ(full_name_pairs("Ask Mary Ann Jones"), (Pairs{{"Mary", "Ann"}, {"Ann", "Jones"}}));
  EXPECT_EQ(full_name_pairs("Jane Smith leads"), Pairs{});  // the first word is never a name
  // An all-capital word does not form a pair, nor does a name followed by a lower-case word.
  EXPECT_EQ(full_name_pairs("Ask NASA Team or Kim in March"), Pairs{});
  EXPECT_EQ(full_name_pairs(""), Pairs{});

  const Pairs pairs = {{"Jane", "Smith"}};
  EXPECT_TRUE(mentions_full_name(pairs, "Ask Jane Smith."));
  // Both names must stand side by side in the text. The last name may run on into a longer word,
  // as the fourth check shows, but the first name may not.
  EXPECT_FALSE(mentions_full_name(pairs, "Jane leads; Smith follows."));
  EXPECT_FALSE(mentions_full_name(pairs, "Janet Smith leads."));
  EXPECT_TRUE(mentions_full_name(pairs, "Jane Smithers and Jane"));
  EXPECT_FALSE(mentions_full_name({}, "Jane Smith"));
}

TEST(WordsNamePhrases, StripParenthesized) {
  struct Case {
    const char* text;
    // The depth on entry and exit lets a bracket opened in one piece of text be closed in the
    // next, so pieces must be passed in order with the same variable.
    int depth_in;
    const char* want;
    int depth_out;
  };
  // Text is copied while the depth is zero. In `x (a (b) c) y` the depth goes 1, 2, 1, 0, so the
  // inner close does not end the removal, and the spaces on both sides remain. A close without an
  // open takes the depth to -1, which hides text too until the next open bracket.
  const Case cases[] = {
      {"the API (v2) is stable", 0, "the API  is stable", 0},
      {"a) b (c) d", 0, "a(c", -1},
      {"x (a (b) c) y", 0, "x  y", 0},
      {"still inside) out", 1, " out", 0},  // the caller's open bracket closes
      {"open (never closed", 0, "open ", 1},
      {"caf\xC3\xA9 (\xC3\xA9t\xC3\xA9)", 0, "caf\xC3\xA9 ", 0},
  };
  for (const auto& c : cases) {
    // The function updates its argument, so the constant row's value is copied first.
    int depth = c.depth_in;
    EXPECT_EQ(strip_parenthesized(c.text, depth), c.want) << c.text;
    EXPECT_EQ(depth, c.depth_out) << c.text;
  }
}

TEST(WordsNamePhrases, ParseMonthYear) {
  struct Case {
    Views words;
    std::size_t i;
    YearMention want;
  };
  using K = YearMentionKind;
  // A month needs a capital and must be followed directly by a year; its short forms count as
  // well. Years run from 1950 to 2100: `Dec 2100` is found, `May 2101` is not. Only the word at
  // the index starts a match, so lower-case `march 2021` gives nothing at 0 and a bare year at 1.
  const Case cases[] = {
      {{"released", "in", "March", "2021"}, 2, {K::MonthYear, 3, 2021}},
      {{"march", "2021"}, 0, {}},
      {{"march", "2021"}, 1, {K::Year, 0, 2021}},
      {{"Sept", "1949"}, 0, {}},
      {{"Sept", "2001"}, 0, {K::MonthYear, 9, 2001}},
      {{"Dec", "2100"}, 0, {K::MonthYear, 12, 2100}},
      {{"May", "2101"}, 0, {}},
      {{"May"}, 0, {}},
      {{"2024"}, 1, {}},  // past the end
      {{"20245"}, 0, {}},
      {{"1950"}, 0, {K::Year, 0, 1950}},
      {{"JAN", "2020"}, 0, {K::MonthYear, 1, 2020}},
  };
  // Each row has at least one word, which the label needs; the index itself may lie past the end.
  for (const auto& c : cases) EXPECT_EQ(parse_month_year(c.words, c.i), c.want) << c.words[0] << " @" << c.i;
}

TEST(WordsNamePhrases, SmallWordHelpers) {
  const Views pizza = {"pizza", "and", "pasta"};
  // The scan begins at the index, so `and` at 1 is missed from 2. An index equal to the size
  // leaves nothing to scan and gives true.
  EXPECT_TRUE(no_conjunction_from(pizza, 2));
  EXPECT_FALSE(no_conjunction_from(pizza, 1));
  EXPECT_TRUE(no_conjunction_from(pizza, 3));
  EXPECT_TRUE(no_conjunction_from(Views{"And", "Or"}, 0));  // exact comparison

  // The contraction at index 4 counts as `what`, but `whatever` does not.
  EXPECT_EQ(last_what_word(Views{"what", "do", "you", "mean", "what's", "that"}), 4u);
  EXPECT_EQ(last_what_word(Views{"whatever", "so"}), std::nullopt);
  EXPECT_EQ(last_what_word(Views{"what", "x"}), 0u);

  // An initial is a whole character, so the accented one adds two bytes, and an empty word adds
  // nothing.
  EXPECT_EQ(word_initials(Views{"hyper", "", "text", "\xC3\xA9tude"}), "ht\xC3\xA9");
  EXPECT_EQ(identifier_characters("max_len = 10; \xC3\xA9t\xC3\xA9!"), "max_len10\xC3\xA9t\xC3\xA9");

  const Views texts = {"Hello, World", ""};
  // The optional text gets a list of its own at the front, which shifts the others by one; without
  // it, index and text line up.
  auto per_text = alphanumeric_words_per_text(std::string_view("A b"), texts);
  EXPECT_EQ(per_text, (std::vector<Words>{{"a", "b"}, {"hello", "world"}, {}}));
  EXPECT_EQ(alphanumeric_words_per_text(std::nullopt, texts).size(), 2u);

  std::unordered_set<std::string> set = {"kept"};
  insert_light_stems(Words{"caching", "apis"}, Words{"tested", "caches"}, set);
  // `caching` and `caches` meet in the stem `cach`, `apis` stays as it is, and entries already in
  // the set are kept.
  EXPECT_EQ(set, (std::unordered_set<std::string>{"kept", "cach", "apis", "test"}));
}

TEST(WordsNamePhrases, MatchesListedOrTermPassage) {
  const InstantAnswerPassage first[] = {{"c1", "", "nothing here", {}, {}}};
  const InstantAnswerPassage second[] = {
      {"c2", "", "uses kafka", {}, {}}, {"c3", "", "uses kafka-streams", {}, {}}, {"c4", "", "uses Kafka", {}, {}},
      {"c5", "", "and kafka.", {}, {}}};
  const Words terms = {"kafka"};
  struct Case {
    // Counts passages to ignore at the front of the second list: with 3, the search there begins
    // at `c5`.
    std::size_t skip;
    const char* target;
    bool want;
  };
  const Case cases[] = {
      {0, "c1", true},   // listed in the first list, whatever its text
      {0, "c2", true},  {1, "c2", false},  // skipped
      {0, "c3", false},  // only inside a hyphenated word
      {0, "c4", false},  // case-sensitive
      {3, "c5", true},  {0, "c9", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(matches_listed_or_term_passage(first, second, c.skip, terms, c.target), c.want) << c.target;
  // With no terms and an empty first list there is nothing to match, so the answer is false.
  EXPECT_FALSE(matches_listed_or_term_passage({}, second, 0, {}, "c2"));
}

TEST(WordsNamePhrases, BulletAndProseLines) {
  const Views a = {"Intro about caching", "  - uses Redis for sessions"};
  const Views b = {"* Memcached too", "-Redis without a space"};
  // The phrase is given in lower case and still finds `Redis`, so case is ignored on the line's
  // side. A bullet needs a space after its mark, and both lists are searched.
  EXPECT_TRUE(bullet_line_contains_phrase(a, b, "redis"));
  EXPECT_TRUE(bullet_line_contains_phrase({}, b, "memcached"));
  EXPECT_FALSE(bullet_line_contains_phrase(a, b, "caching"));  // not a bullet line
  EXPECT_FALSE(bullet_line_contains_phrase(Views{"-Redis"}, {}, "redis"));

  struct Case {
    const char* line;
    bool prose;
  };
  // One to three digits followed by a stop or bracket and a space make a numbered step, so `123)
  // step` is a list line while `1234. year` is prose. Digits alone, or followed directly by a
  // space, are prose too.
  const Case cases[] = {
      {"Plain text", true}, {"  # Heading", false}, {"- item", false}, {"* item", false}, {"1. step", false},
      {"123) step", false}, {"1234. year", true},   {"3 apples", true}, {"12", true},      {"-dash", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_prose_line(c.line), c.prose) << c.line;

  // The callback records each line it is given, which shows the lines skipped and the early stop,
  // not just the final answer.
  std::vector<std::string> seen;
  auto same = [&](std::string_view line, std::string_view subject) {
    seen.emplace_back(line);
    return line.find(subject) != std::string_view::npos;
  };
  const Views la = {"# Redis", "- Redis item", "Nothing"};
  const Views lb = {"1. Redis step", "Redis is fast", "Redis again"};
  EXPECT_TRUE(prose_line_names_subject(la, lb, "Redis", same));
  // Only prose lines are tested, first list first, stopping at the first hit.
  EXPECT_EQ(seen, (std::vector<std::string>{"Nothing", "Redis is fast"}));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo

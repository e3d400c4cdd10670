/*
 * Checks the text rules that decide whether a phrase, name or subject is really mentioned:
 * whole-word matching, negation, capitalisation, position in the sentence and related word forms.
 * The tests are tables of inputs and expected answers, with near misses beside the matches to fix
 * where a rule stops. The simpler rules on single words and phrases come first, and later tests
 * cover rules that weigh several names or texts together. Letter case is ignored by some functions
 * and significant in others, so the tables pin it where it matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core-algo/text/word_lists.hpp"
#include "core-algo/words/subject_phrases.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

using Views = std::vector<std::string_view>;

// Shared by tests of functions with different signatures: the phrase column may hold a single
// word, and the word-list test does not read the text column.
struct TextPhraseCase {
  const char* text;
  const char* phrase;
  bool want;
};

TEST(WordsSubjectPhrases, ContainsWholePhrase) {
  // Hyphen and underscore count as word boundaries, but letters on either side do not, accented
  // ones included. A failed occurrence does not end the search, which goes on to the next one.
  const TextPhraseCase cases[] = {
      {"anything", "", false},
      {"big-data pipeline", "Data", true},
      {"our database", "data", false},
      {"my_data and meta-data", "data", true},
      {"DATA first", "data", true},
      {"database then data", "data", true},  // the second occurrence counts
      {"Ärger ÄRGER", "ärger", true},        // full lowercase mapping on both sides
      {"xdata", "data", false},
      {"café", "caf", false},  // é is a letter
  };
  for (const auto& c : cases) EXPECT_EQ(contains_whole_phrase(c.text, c.phrase), c.want) << c.text << " / " << c.phrase;
}

TEST(WordsSubjectPhrases, ContainsPhraseNotNegated) {
  // One occurrence without a negating word nearby is enough: in "not Acme, but we chose Acme" the
  // first is ruled out and the second still counts. Besides "not", the words "than", "instead of"
  // and "unlike" rule an occurrence out.
  const TextPhraseCase cases[] = {
      {"we chose Acme", "Acme", true},
      {"we did not choose Acme", "Acme", false},  // "not" is one of the two words before
      {"not that we chose Acme", "Acme", true},   // "not" is three words back
      {"we did not Acme", "Acme", false},
      {"better than Acme", "Acme", false},
      {"not Acme, but we chose Acme", "acme", true},
      {"instead of Acme", "acme", false},
      {"Unlike (Acme)", "acme", false},  // neighbouring words are trimmed first
      {"", "acme", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(contains_phrase_not_negated(c.text, c.phrase), c.want) << c.text << " / " << c.phrase;
}

TEST(WordsSubjectPhrases, TitleCaseAndSubjectWord) {
  struct Case {
    const char* phrase;
    bool title;
  };
  // A single capitalised word is not enough, and a number does not serve as the second one, so
  // "Acme 2024" fails. A lone "&" or a bracket around a word does no harm.
  const Case cases[] = {
      {"Acme", false},          {"Acme 2024", false}, {"Research & Development", true},
      {"Data (Platform)", true}, {"Big data", false},  {"Élan Vital", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_title_case_phrase(c.phrase), c.title) << c.phrase;

  // One word of the phrase suffices if it is longer than three characters and stands in the
  // sentence as a whole word with the same case. "Team" alone therefore matches "Payments Team",
  // while "Go" is too short to count.
  const TextPhraseCase mentions[] = {
      {"the Payments team shipped", "Payments Team", true},
      {"the Team shipped", "Payments Team", true},
      {"the payments team", "Payments Team", false},        // case-sensitive
      {"pre-Payments rollout", "Payments Team", false},     // '-' is a word character
      {"the Acme unit", "Acme Go", true},                   // "Acme" has four characters
      {"the Go unit", "Big Go", false},                     // no word longer than three
      {"Acme here", "Acme", false},                         // not a title-case phrase
  };
  for (const auto& c : mentions)
    EXPECT_EQ(sentence_mentions_subject_word(c.text, c.phrase), c.want) << c.text << " / " << c.phrase;
}

TEST(WordsSubjectPhrases, CapitalisedWordTests) {
  const Views words = {"Reports", "May", "NASA", "R2D2", "I", "Berlin", "Éclair", "x", "Monday"};
  struct Case {
    std::size_t index;
    bool name;
    bool or_acronym;
  };
  // The two functions differ at index 2 alone: "NASA" passes as an acronym but not as a name.
  // Being a month or weekday rules a word out despite its capital.
  const Case cases[] = {
      {0, false, false},  // first word
      {1, false, false},  // month
      {2, false, true},   // no lower-case letter
      {3, false, false},  // digit
      {4, false, false},  // one character
      {5, true, true},   {6, true, true}, {7, false, false}, {8, false, false},
      {9, false, false},  // past the end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_capitalised_name_word(words, c.index), c.name) << c.index;
    EXPECT_EQ(is_capitalised_word_or_acronym(words, c.index), c.or_acronym) << c.index;
  }
}

TEST(WordsSubjectPhrases, CapitalisedNameRuns) {
  struct Case {
    const char* text;
    Views want;
  };
  // The opening word is not taken as a name. A run is dropped as a whole when an excluding word
  // precedes it, even across an article: "than the Berlin Office" yields nothing. A plain "of"
  // does not exclude, as "launch of Acme" shows. The words of a run come back one by one, with a
  // possessive ending removed.
  const Case cases[] = {
      {"Instead of Acme, we chose Globex", {"Globex"}},
      {"Prices rose since the launch of Acme", {"Acme"}},
      {"Sales grew faster than the Berlin Office", {}},
      {"Reports from Berlin Office", {"Berlin", "Office"}},
      {"We left Acme's office for Globex Labs", {"Acme", "Globex", "Labs"}},
      {"Than Acme", {}},               // the excluding word itself at 0
      {"The Acme tool", {"Acme"}},     // article at 0 keeps the run
      {"Of Acme tools", {"Acme"}},     // "of" at 0 keeps the run
      {"we met in May with Alice", {"Alice"}},
  };
  for (const auto& c : cases) EXPECT_EQ(capitalised_name_runs(c.text), c.want) << c.text;
}

TEST(WordsSubjectPhrases, NameAppearsMidSentence) {
  // A name counts when something other than its position explains the capital. In the heading case
  // the first two lines give nothing, and the match comes from "and then Acme" on the third line.
  const TextPhraseCase cases[] = {
      {"# Acme\nAcme builds tools.", "Acme", false},  // heading and line start only
      {"We shipped. Acme followed", "Acme", false},   // after a full stop
      {"Ask: Acme", "Acme", false},
      {"We thank Acme's team", "Acme", true},         // possessive cleaned off
      {"We thank (Acme)", "Acme", true},
      {"tag #x Acme", "Acme", false},                 // after a word starting with '#'
      {"one\n  ## Acme in heading\nand then Acme", "Acme", true},
      {"we thank acme", "Acme", false},
  };
  for (const auto& c : cases) EXPECT_EQ(name_appears_mid_sentence(c.text, c.phrase), c.want) << c.text;
}

TEST(WordsSubjectPhrases, SameNameAndRelatedWords) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  // Words match when they are equal apart from case or share a long enough beginning. The four
  // characters of "Über" suffice against "übersee"; the three of "abc" do not against "abcd".
  const Case cases[] = {
      {"launched", "launches", true}, {"run", "ran", false},  {"RUN", "run", true},
      {"Über", "übersee", true},      {"abc", "abcd", false}, {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(same_name(c.a, c.b), c.want) << c.a << " / " << c.b;

  // The word after each name is compared: "launched" and "launches" are related, "launched" and
  // "fired" are not. A capitalised following word is not accepted, and both names must be present.
  EXPECT_TRUE(names_followed_by_related_words("Acme launched X while Globex launches Y", "Acme", "Globex"));
  EXPECT_FALSE(names_followed_by_related_words("Acme launched X while Globex fired Y", "Acme", "Globex"));
  EXPECT_FALSE(names_followed_by_related_words("Acme Launched X while Globex Launches Y", "Acme", "Globex"));
  EXPECT_FALSE(names_followed_by_related_words("Acme launched X", "Acme", "Globex"));
}

TEST(WordsSubjectPhrases, WordFormsAndWordLists) {
  // "strategies" and "strategic" agree in their first six characters, while "strat" has five and
  // fails. "cache" is too short for the prefix rule, so "caching" does not match it but the
  // singular and plural forms do.
  const TextPhraseCase forms[] = {
      {"our strategies changed", "strategic", true},  // six-character prefix
      {"our plans changed", "plan", true},            // plural
      {"the cache", "caches", true},                  // singular
      {"the cache", "cache", true},
      {"the caching layer", "cache", false},          // short words need the exact forms
      {"new strat", "strategic", false},
  };
  for (const auto& c : forms) EXPECT_EQ(text_mentions_word_form(c.text, c.phrase), c.want) << c.text;

  const std::vector<std::string> list = {"deploy", "cache", "servers"};
  // "caches" matches through its singular and "server" through its plural in the list. "serve"
  // shares five characters with "servers", "cach" has four and fails, and "Deploy" fails because
  // case counts.
  const TextPhraseCase lists[] = {
      {"", "deploy", true},   {"", "caches", true},  {"", "server", true},
      {"", "deployment", true},  // first five characters shared
      {"", "cach", false},      {"", "Deploy", false}, {"", "serve", true},
  };
  for (const auto& c : lists) EXPECT_EQ(word_list_matches(list, c.phrase), c.want) << c.phrase;
}

TEST(WordsSubjectPhrases, AnswerCoversQuestionSubject) {
  struct Case {
    const char* question;
    const char* passage;
    std::vector<std::string_view> texts;
    bool want;
  };
  // The subject is a capitalised question word after the first that also occurs in the passage.
  // The answer is yes when at least one text lacks it: "Orion" beside "Atlas uses Kafka" gives
  // true, but two texts naming Atlas give false. With no texts there is nothing to tell apart, so
  // the result is false.
  const Case cases[] = {
      {"Atlas uses what?", "Atlas uses Kafka", {"Atlas", "Atlas too"}, false},  // only the first word
      {"what does Atlas use", "Atlas uses Kafka", {"Atlas uses Kafka", "Orion"}, true},
      {"what does Atlas use", "Atlas uses Kafka", {"Atlas", "Atlas"}, false},
      {"what does Atlas use", "Atlas uses Kafka", {}, false},
      {"what does Atlas use", "Atlas uses Kafka", {"Atlas", ""}, true},  // an empty token list
      {"what does Atlas use", "atlas uses Kafka", {"Orion"}, false},    // case-sensitive
      {"", "Atlas", {"x"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(answer_covers_question_subject(c.question, c.passage, c.texts), c.want) << c.question << " | " << c.passage;
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo

#include <gtest/gtest.h>

#include <string>

#include "core-algo/text/language.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

TEST(TextLanguage, ScriptCounts) {
  struct Case {
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"", false},
      {"123 !?", false},
      {"ab\xCE\xB1\xCE\xB2", false},                  // two Latin, two Greek: not strictly more
      {"ab\xCE\xB1\xCE\xB2\xD0\xB4", true},           // one more Cyrillic
      {"\xC3\xA9\xC3\x9F\xC5\x91\xC7\xBF \xE4\xB8\xAD", false},  // é ß ő ǿ are Latin; one CJK
      {"\xE4\xB8\xAD\xE6\x96\x87 ab 12345", false},   // digits count as neither
      {"\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97 ab", true},
  };
  for (const Case& c : cases) EXPECT_EQ(mostly_non_latin_letters(c.text), c.want) << c.text;
}

TEST(TextLanguage, SentenceTable) {
  struct Case {
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"", false},
      {"Was ist das", true},
      {"Der Hund", false},
      {"Il est l\xC3\xA0, mais je ne sais pas", true},
      {"It was late", false},
      {"qu'il", true},                        // two French words
      {"l'homme", false},                     // one French word
      {"\xC2\xBF" "D\xC3\xB3nde est\xC3\xA1 el ba\xC3\xB1o?", true},
      {"Kya aap ka naam hai", true},
      {"\xD0\x9A\xD0\xB0\xD0\xBA \xD0\xB4\xD0\xB5\xD0\xBB\xD0\xB0", true},  // Cyrillic script
      {"Where is the station", false},
  };
  for (const Case& c : cases) EXPECT_EQ(sentence_looks_non_english(c.text), c.want) << c.text;
}

TEST(TextLanguage, TextTable) {
  const std::string german = "Was ist das für ein Haus. ";
  const std::string english = "This is a plain English sentence. ";
  std::string russian;
  for (int i = 0; i < 300; ++i) russian += "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 ";
  std::string long_english;
  while (long_english.size() < 4200) long_english += "We have the best team in the world. ";
  struct Case {
    std::string name, text;
    bool want;
  };
  const Case cases[] = {
      {"empty", "", false},
      {"short piece not tested", "Was ist das?", false},
      {"only short pieces", "Was ist das. Wo ist er. Und wer?", false},
      {"one of two", german + english, false},
      {"two of three", german + "Wie viele sind es und wo sind sie? " + english, true},
      {"english prefix, russian after 4000 characters", long_english + russian, false},
      {"non-latin script", russian, true},
      {"hindi", "Aap ka naam kya hai\nMera naam Ravi hai aur main", true},
  };
  for (const Case& c : cases) EXPECT_EQ(text_looks_non_english(c.text), c.want) << c.name;
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo

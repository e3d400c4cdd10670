/*
 * Checks small tests and rewrites on text: words sharing a sentence, known identifier words,
 * import lines, counts over several texts, and functions that change characters or words. The
 * tests are mostly tables that pair a match with a close miss. Line endings, blank lines,
 * multi-byte characters and empty input are included because they are where splitting and
 * rewriting tend to go wrong.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core-algo/words/text_tests.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

using Views = std::vector<std::string_view>;

TEST(WordsTextTests, PassageHasMatchingSentence) {
  // Splits into "Layer: cache.", "It stores carts." and "The cache evicts keys"; anchor and word
  // must meet within one of these.
  const char* passage = "Layer: cache.\n\nIt stores carts. The cache evicts keys";
  struct Case {
    const char* anchor;
    const char* word;
    bool want;
  };
  const Case cases[] = {
      {"cache", "evicts", true},   // third sentence
      {"cache", "stores", false},  // "stores" and "cache" are in different sentences
      {"It", "cart", true},        // plural form
      {"Layer", "cache", true},
      {"carts", "evict", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(passage_has_matching_sentence(passage, c.anchor, c.word), c.want) << c.anchor << " / " << c.word;
  // A full stop that no space follows does not end a sentence.
  EXPECT_TRUE(passage_has_matching_sentence("v1.cache evicts", "cache", "evicts"));
}

TEST(WordsTextTests, IdentifierHasKnownWord) {
  // The vocabulary is one newline-separated string. "ctx" is not in it and is still accepted
  // below, so this list is not the sole source of known words.
  const CodeVocabulary vocabulary("decoder\nparser\n");
  struct Case {
    const char* words;
    bool want;
  };
  // Digits split a word: "x2ctx" passes through its part "ctx", whereas "x2y" leaves two single
  // letters. Numbers alone do not count as known.
  const Case cases[] = {
      {"utf8 decoder", true},  {"ctx", true},      {"x2y", false}, {"x2ctx", true},
      {"foo bar", false},      {"", false},        {"parsers", true},  // vocabulary stems
      {"2 3", false},          {"my  json", true},
  };
  for (const auto& c : cases) EXPECT_EQ(identifier_has_known_word(c.words, vocabulary), c.want) << c.words;
}

TEST(WordsTextTests, PassagesHaveWordMidSentence) {
  // In the first passage the "kafka" inside the first line is what counts, not the one opening the
  // second line.
  const InstantAnswerPassage first[] = {{"a", "", "We use kafka.\r\nKafka scales", {}, {}}};
  // In "b" the word opens a line and then follows a full stop, and neither is mid-sentence. One
  // passage that qualifies, here "c", makes the whole list true.
  const InstantAnswerPassage second[] = {{"b", "", "Kafka first\nthen. kafka", {}, {}},
                                         {"c", "", "x\r\nwe run kafka\r\n", {}, {}}};
  EXPECT_TRUE(passages_have_word_mid_sentence(first, "kafka"));
  EXPECT_FALSE(passages_have_word_mid_sentence(std::span(second).first(1), "kafka"));  // line starts only
  EXPECT_TRUE(passages_have_word_mid_sentence(second, "kafka"));  // the "\r" is not part of the word
  EXPECT_FALSE(passages_have_word_mid_sentence({}, "kafka"));
}

TEST(WordsTextTests, ImportLines) {
  struct Case {
    const char* line;
    bool want;
  };
  // "from" needs an "import" later in the line, and a keyword must be a whole word, so "importer"
  // fails. A quoted line must close its quote and may end in commas or semicolons. A lone ")" is
  // accepted as the end of an import block.
  const Case cases[] = {
      {"import os", true},          {"use std::fmt;", true},        {"package main", true},
      {"#include <stdio.h>", true}, {")", true},                    {"from a import b", true},
      {"\"fmt\"", true},            {"\"fmt\";", true},             {"\"fmt\",;", true},
      {"from here on", false},      {"\"quoted text", false},       {"importer = 1", false},
      {"", false},                  {"x = 1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_import_line(c.line), c.want) << c.line;

  // Blank lines are skipped and surrounding spaces ignored, so neither counts as other code; an
  // empty list has no such line either.
  EXPECT_FALSE(has_non_import_line(Views{"import a", "", "  import b  "}));
  EXPECT_TRUE(has_non_import_line(Views{"import a", "", "import b", "x = 1"}));
  EXPECT_FALSE(has_non_import_line(Views{}));
}

TEST(WordsTextTests, MostTextsAndNaming) {
  const Views words = {"kafka"};
  struct Case {
    Views texts;
    bool want;
  };
  // Exactly half is not enough: 2 of 4 fails while 2 of 3 passes. Case is ignored, and an empty
  // list gives false.
  const Case cases[] = {
      {{"Kafka", "kafka x", "KAFKA", "none"}, true},  // 3 of 4
      {{"Kafka", "kafka x", "none", "none"}, false},  // 2 of 4
      {{"Kafka", "kafka", "none"}, true},             // 2 of 3
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(word_in_most_texts(words, c.texts), c.want) << c.texts.size();

  // For "ALICE" the first and last texts count, giving 2: the second has the name as its first
  // word and the third has it in capitals.
  const Views texts = {"We met Alice today", "Alice", "we met ALICE", "ask Alice Smith"};
  // The first word never counts, nor an all-capital word; each run word is compared.
  EXPECT_EQ(count_texts_naming(texts, "ALICE"), 2u);
  EXPECT_EQ(count_texts_naming(texts, "smith"), 1u);
  EXPECT_EQ(count_texts_naming({}, "alice"), 0u);
}

TEST(WordsTextTests, MaxWordSetOverlap) {
  WordSet set = {"cache", "queue", "db"};
  // The first text shares "cache" through its plural, the second shares "queue" and "cache", and
  // the third shares nothing, so the largest overlap is 2.
  const Views texts = {"the caches", "queue and cache", "nothing"};
  EXPECT_EQ(max_word_set_overlap(texts, set, 0), 2u);
  // The last argument is the starting maximum: 5 stays because 2 does not exceed it, and with no
  // texts it comes back unchanged.
  EXPECT_EQ(max_word_set_overlap(texts, set, 5), 5u);
  EXPECT_EQ(max_word_set_overlap({}, set, 1), 1u);
}

TEST(WordsTextTests, Rewrites) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Letters, '#', '+' and '-' stay and other characters become one space each, without merging:
  // the space and bracket after "B++" leave two spaces.
  const Case terms[] = {
      {"A#/B++ (vs. x-ray)", "A# B++  vs  x-ray "}, {"a.b", "a b"}, {"x++", "x++"}, {"\xC3\xA9!", "\xC3\xA9 "},
      {"\xE2\x80\x94", " "},  // one space per character, not per byte
  };
  for (const auto& c : terms) EXPECT_EQ(keep_term_characters(c.in), c.want) << c.in;

  // The digit takes the sentence start in "3 apples", so "apples" stays lower case. A full stop
  // directly followed by a quote starts no new sentence.
  const Case capitals[] = {
      {"what is it? and. 3 apples. ok", "What is it? And. 3 apples. Ok"},
      {"\xC3\x9F is. \xC3\xA9t\xC3\xA9", "S is. \xC3\x89t\xC3\xA9"},  // only the first character of "SS"
      {"end.\"quoted\" x", "End.\"quoted\" x"},
      {"", ""},
  };
  for (const auto& c : capitals) EXPECT_EQ(capitalise_sentence_starts(c.in, true), c.want) << c.in;
  // With false, the start of the text is left alone, as if it continued an earlier sentence, but
  // later sentence starts are still capitalised.
  EXPECT_EQ(capitalise_sentence_starts("hello. world", false), "hello. World");
}

TEST(WordsTextTests, SubstituteItPronoun) {
  // Trailing punctuation is set aside, the rest is compared with "it" ignoring case, and the
  // punctuation is put back: "iT!?" becomes "the cache!?". The apostrophe in "it's" is not
  // trailing, so the word stays.
  const Views words = {"It?", "it,", "its", "bit", "?", "IT", "iT!?", "it's"};
  EXPECT_EQ(substitute_it_pronoun(words, "the cache"),
            (std::vector<std::string>{"the cache?", "the cache,", "its", "bit", "?", "the cache", "the cache!?",
                                      "it's"}));
}

TEST(WordsTextTests, PushLowerHexBytes) {
  // Starts with content to show that the function appends. Each byte gives two digits, so 10
  // becomes "0a" and not "a".
  std::string out = "id:";
  const std::uint8_t bytes[] = {0, 10, 255};
  push_lower_hex_bytes(bytes, out);
  EXPECT_EQ(out, "id:000aff");
  push_lower_hex_bytes({}, out);
  EXPECT_EQ(out, "id:000aff");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo

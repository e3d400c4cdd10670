/*
 * Checks functions that turn text, or a list of texts, into lists of words, lines, sentences or
 * tokens. Near-identical splitters share one table so that their differences in trimming,
 * possessives and empty results stand side by side. Other tests cover flattened lists, where the
 * boundaries between items are lost, and lists per item, where the index ties each result to its
 * input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core-algo/text/word_lists.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

using Views = std::vector<std::string_view>;
using Words = std::vector<std::string>;

TEST(TextWordLists, WhiteSpaceWordListsTable) {
  using Op = WordViews (*)(std::string_view);
  struct Case {
    const char* name;
    Op op;
    std::string in;
    Views want;
  };
  // Whether a word that trims to nothing is kept is part of each function's contract: `... ok`
  // gives an empty entry and `ok` in one list but just `ok` in another. Possessives differ as
  // well: a lone `'s` leaves `s` in one function and nothing in the other, and the typographic
  // apostrophe is handled by just one of the two. An upper-case `'S` stays in both.
  const Case cases[] = {
      {"trimmed", collect_trimmed_words, "  hello,  world!  ", {"hello", "world"}},
      {"trimmed keeps empties", collect_trimmed_words, "... ok", {"", "ok"}},
      {"trimmed hyphen inside", collect_trimmed_words, "well-known -fast-", {"well-known", "fast"}},
      {"nonempty hyphen drops", collect_nonempty_words_keep_hyphen, "... ok", {"ok"}},
      {"nonempty hyphen keeps dashes", collect_nonempty_words_keep_hyphen, "--- ok", {"---", "ok"}},
      {"keep hyphen", collect_words_keep_hyphen, "(-fast-) ...", {"-fast-", ""}},
      {"possessive", collect_words_without_possessive, "Alice's team", {"Alice", "team"}},
      {"possessive typographic", collect_words_without_possessive, "Alice\xE2\x80\x99s", {"Alice"}},
      {"possessive after trim", collect_words_without_possessive, "\"Alice's,\"", {"Alice"}},
      {"possessive upper s", collect_words_without_possessive, "ALICE'S", {"ALICE'S"}},
      {"possessive alone", collect_words_without_possessive, "'s", {"s"}},
      {"possessive empty kept", collect_words_without_possessive, "-- x", {"", "x"}},
      {"trimmed possessive", collect_trimmed_words_without_possessive, "Alice's team", {"Alice", "team"}},
      {"trimmed possessive keeps typographic", collect_trimmed_words_without_possessive, "Bob\xE2\x80\x99s", {"Bob\xE2\x80\x99s"}},
      {"trimmed possessive alone dropped", collect_trimmed_words_without_possessive, "'s", {}},
      {"trimmed possessive upper", collect_trimmed_words_without_possessive, "ALICE'S", {"ALICE'S"}},
      {"split pieces trimmed", collect_split_pieces_trimmed, "don't 'quote' ...", {"don't", "'quote'"}},
      {"split pieces c", collect_split_pieces_c, "don't,,x", {"don", "t", "x"}},
      {"fact tokens", split_fact_tokens, "x = 42 ms", {"x", "42", "ms"}},
      {"fact tokens tight", split_fact_tokens, "x=42", {"x", "42"}},
      {"empty", collect_trimmed_words, " \t", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.op(c.in), c.want) << c.name;
}

TEST(TextWordLists, LineLists) {
  // A carriage return is removed just before a newline, so the one ending the last line stays. The
  // empty line in the middle is kept, but a final newline opens no further line.
  EXPECT_EQ(text_lines("a\r\nb\n\nc\r"), (Views{"a", "b", "", "c\r"}));
  EXPECT_EQ(text_lines("a\n"), (Views{"a"}));
  EXPECT_EQ(text_lines(""), Views{});
  EXPECT_EQ(collect_lines_until_heading("a\r\nb\n# Notes\nc"), (Views{"a", "b"}));
  EXPECT_EQ(collect_lines_until_heading(""), Views{});
  EXPECT_EQ(collect_lines_until_heading("  # Title\nx"), Views{});
  // Headings and table rows become empty strings instead of being removed, so line numbers still
  // match the original text. Other lines keep their white space.
  EXPECT_EQ(blank_heading_and_table_lines("Intro\n| a | b |\n  # H\nEnd\n"), (Views{"Intro", "", "", "End"}));
  EXPECT_EQ(blank_heading_and_table_lines("  \n x "), (Views{"  ", " x "}));
}

TEST(TextWordLists, FlattenedLists) {
  const std::string_view texts[] = {"B c", "", "D-e"};
  // The optional leading text comes first, and an empty text adds nothing, so the flat list does
  // not show which text a word came from.
  EXPECT_EQ(alphanumeric_words_of_all("A", texts), (Words{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(alphanumeric_words_of_all(std::nullopt, texts), (Words{"b", "c", "d", "e"}));

  const Words one = {"a, but b"};
  EXPECT_EQ(split_all_at(one, ", but "), (Words{"a", "b"}));
  const Words only_sep = {", but "};
  // A separator with nothing around it yields two empty strings, and a trailing one, as below,
  // yields an empty last part; callers have to expect both.
  EXPECT_EQ(split_all_at(only_sep, ", but "), (Words{"", ""}));
  const Words several = {"x; y; ", "z"};
  EXPECT_EQ(split_all_at(several, "; "), (Words{"x", "y", "", "z"}));

  const std::string_view notes[] = {"1. Install it. 2) Then run.", "...", "Ok."};
  // Sentences without a letter are dropped, which removes the list number `1.` and the dots. `2)`
  // has no full stop of its own to set it apart, so it stays with its sentence.
  EXPECT_EQ(sentence_texts_of_all(notes), (Words{"Install it.", "2) Then run.", "Ok."}));
  EXPECT_EQ(content_sentence_texts(split_sentences("", "12. 3.)")), Words{});

  // A change between letters and digits is a boundary even without a space.
  EXPECT_EQ(code_subword_pieces("mp3 player"), (Views{"mp", "3", "player"}));
  EXPECT_EQ(code_subword_pieces("utf8 decoder"), (Views{"utf", "8", "decoder"}));
  EXPECT_EQ(code_subword_pieces("a  12b"), (Views{"a", "12", "b"}));
  EXPECT_EQ(code_subword_pieces(""), Views{});

  const std::string_view cov[] = {"Twenty users", "cache hits"};
  // Number words become digits and `users` loses its `s`, while the shorter `hits` keeps it.
  EXPECT_EQ(coverage_tokens_of_all(cov), (Words{"20", "user", "cache", "hits"}));
}

TEST(TextWordLists, OneListPerItem) {
  const std::string_view texts[] = {"re-run x2 \xC3\xA9t\xC3\xA9 9lives", ""};
  auto per = word_tokens_per_text(texts);
  ASSERT_EQ(per.size(), 2u);
  // A token has to start with an ASCII letter, so `9lives` gives `lives`; hyphens and later digits
  // may follow.
  EXPECT_EQ(per[0], (Views{"re-run", "x2", "t", "lives"}));  // non-ASCII letters end a token
  // The empty text still gets its own empty list; dropping it would shift the index of later
  // texts.
  EXPECT_TRUE(per[1].empty());

  const Words words = {"Classes", "buses", "Glass", "cats", "bus", "Boxes", "\xCE\xA3"};
  // These are plain suffix cuts, not dictionary forms: `Boxes` loses `es`, `Classes` just its `s`,
  // and `Glass` and `bus` nothing. The results suit comparison with words cut the same way, not
  // display.
  EXPECT_EQ(singular_lower_words(words), (Words{"classe", "buse", "glass", "cat", "bus", "box", "\xCF\x83"}));

  // The ids hold digits and would pass the piece filter, so their absence from the result shows
  // that just the passage text is read.
  const InstantAnswerPassage passages[] = {{"id1", "s/a.md", "See Item.x2, not ids or a1.", std::nullopt, std::nullopt},
                                           {"id2", "s/b.md", "", std::nullopt, std::nullopt}};
  auto pieces = trimmed_pieces_per_passage(passages);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], (Words{"item.x2", "a1"}));
  EXPECT_TRUE(pieces[1].empty());
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo

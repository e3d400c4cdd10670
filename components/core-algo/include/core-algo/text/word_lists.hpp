#pragma once
// The text area holds the character, word and line scanning that every area
// uses (how a text is cut into words, pieces and lines); the word lists,
// filters and phrase and name finders of the answer and policy steps live
// in words/.
//
// Fixed word rules of the text library: white-space word lists with their
// trims, character-class pieces, line lists, flattened lists over several
// texts and one-list-per-item helpers. Views borrow the caller's text and
// stay valid as long as it does; order and duplicates are kept.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core-algo/text/instant_answer_records.hpp"
#include "core-algo/text/sentences.hpp"

namespace bv::core_algo {

using WordViews = std::vector<std::string_view>;

// White-space words, each trimmed; the possessive and empty-result rules
// differ per operation.
WordViews collect_trimmed_words(std::string_view text);                     // to alnum; empties kept
WordViews collect_words_without_possessive(std::string_view text);          // to alnum, "'s"/"’s" off; empties kept
WordViews collect_words_keep_hyphen(std::string_view text);                 // alnum and '-'; empties kept
WordViews collect_nonempty_words_keep_hyphen(std::string_view text);        // alnum and '-'; empties dropped
WordViews collect_split_pieces_trimmed(std::string_view text);              // alnum and '\''; empties dropped
WordViews collect_trimmed_words_without_possessive(std::string_view text);  // alnum, '-', '\''; "'s" off; empties dropped

// Pieces between characters that are not letters or digits, empties dropped.
WordViews collect_split_pieces_c(std::string_view text);
// Pieces between white space and '=', empties dropped.
WordViews split_fact_tokens(std::string_view text);

// The lines of a text ("\n" ends a line, a "\r" before it goes with it; no
// empty line after a final line end; an empty text has no lines).
WordViews text_lines(std::string_view text);
// The lines before the first one whose first non-white-space character is '#'.
WordViews collect_lines_until_heading(std::string_view text);
// Every line; heading ('#') and table ('|') lines become empty views.
WordViews blank_heading_and_table_lines(std::string_view text);

// alphanumeric_words of the first text (when given), then of each text.
std::vector<std::string> alphanumeric_words_of_all(std::optional<std::string_view> first,
                                                   std::span<const std::string_view> texts);
// Every string split at every non-overlapping occurrence of `separator`;
// every piece kept, empty ones included.
std::vector<std::string> split_all_at(std::span<const std::string> texts, std::string_view separator);
// The sentence texts that hold a letter or digit and, with trailing '.' and
// ')' removed, a character other than an ASCII digit (no bare list markers).
std::vector<std::string> content_sentence_texts(std::vector<SentenceSpan> spans);
// content_sentence_texts of split_sentences of each text, in order.
std::vector<std::string> sentence_texts_of_all(std::span<const std::string_view> texts);
// Maximal runs of ASCII digits and of other characters ("utf8" gives "utf", "8").
WordViews split_digit_runs(std::string_view word);
// The space-separated words of a split identifier, each cut into digit runs.
WordViews code_subword_pieces(std::string_view text);
// coverage_tokens of each text, flattened in order.
std::vector<std::string> coverage_tokens_of_all(std::span<const std::string_view> texts);

// Tokens that begin at an ASCII letter and run over ASCII letters, digits and '-'.
WordViews alnum_word_tokens(std::string_view text);
// Lowercased; then "es" off (5+ bytes, not "ses"), else "s" off (4+ bytes, not "ss").
std::string singular_lowercase(std::string_view word);

// One entry per input item, in input order.
std::vector<std::vector<std::string>> trimmed_pieces_per_passage(std::span<const InstantAnswerPassage> passages);
std::vector<WordViews> word_tokens_per_text(std::span<const std::string_view> texts);
std::vector<std::string> singular_lower_words(std::span<const std::string> words);

}  // namespace bv::core_algo

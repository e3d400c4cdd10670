#pragma once
// Text tests by which the answer checks decide whether a question's subject
// (a phrase, a capitalised name, a heading) appears in an answer sentence or
// a passage. Alphanumeric means Unicode Alphabetic or Numeric; lengths count
// characters; lower-casing is the full Unicode mapping. Cleaned words are
// white-space words trimmed to letters and digits with "'s"/"’s" removed
// (collect_words_without_possessive). Word tokens are alnum_word_tokens
// (text/word_lists.hpp). Pure functions over borrowed text.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bv::core_algo {

// Case-free occurrence of the phrase with no alphanumeric neighbour; an
// empty phrase is never contained.
bool contains_whole_phrase(std::string_view text, std::string_view phrase);
// As contains_whole_phrase, skipping occurrences right after a negating or
// contrasting word ("not", "than", "instead", ...) among the two words before.
bool contains_phrase_not_negated(std::string_view text, std::string_view phrase);
// Two or more words, each opening with an upper-case letter or a character
// that is not alphanumeric.
bool is_title_case_phrase(std::string_view phrase);
// A title-case phrase with a word of more than three characters that occurs
// as a whole word (contains_whole_word) in the text.
bool sentence_mentions_subject_word(std::string_view text, std::string_view phrase);

// The cleaned word at `index` reads as a proper name: not the first word, at
// least two characters, capitalised, with a lower-case letter, no ASCII
// digit, not a month or weekday name.
bool is_capitalised_name_word(std::span<const std::string_view> words, std::size_t index);
// The same test accepting all-capital words.
bool is_capitalised_word_or_acronym(std::span<const std::string_view> words, std::size_t index);
// The words of the runs of capitalised name words, flattened in text order,
// without runs introduced by "than", "since", "instead" and the like (an
// article and "of" may stand between).
std::vector<std::string_view> capitalised_name_runs(std::string_view text);
// The name, as a cleaned word, follows another word of a non-heading line
// that does not end a sentence.
bool name_appears_mid_sentence(std::string_view text, std::string_view name);
// Equal ignoring ASCII case, or both of four or more characters with the
// same first four lowercased characters.
bool same_name(std::string_view a, std::string_view b);
// Some lower-case word after `a` and some after `b` match by same_name.
bool names_followed_by_related_words(std::string_view text, std::string_view a, std::string_view b);
// The word as a whole phrase, its plural or singular, or (8+ characters) a
// lowercased word of the text beginning with its first six characters.
bool text_mentions_word_form(std::string_view text, std::string_view word);
// Some entry equals the word, is its plural or singular, or shares its first
// five characters (both five or longer).
bool word_list_matches(std::span<const std::string> words, std::string_view word);
// The passage holds a capitalised word of the question (after its first)
// that not every text of the list holds.
bool answer_covers_question_subject(std::string_view question, std::string_view passage,
                                    std::span<const std::string_view> texts);

}  // namespace bv::core_algo

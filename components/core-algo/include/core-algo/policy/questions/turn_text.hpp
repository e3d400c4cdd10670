#pragma once
// Tests over the text of one spoken turn: does it end a sentence, does it
// stop on a word that leaves it hanging, does it end as a question. Speech
// recognisers omit or misplace final punctuation, so the tests combine
// punctuation with word lists. Pure functions; any thread may call them.
#include <string>
#include <string_view>
#include <vector>

namespace bv::core_algo {

bool turn_ends_sentence(std::string_view text);
// The turn without trailing white space; a final single '.' becomes '?' when
// the first white-space word, trimmed to letters, digits and apostrophes and
// lowercased, is one of the 39 question openers.
std::string punctuate_as_question(std::string_view text);
// The same as punctuate_as_question, under the name its first callers use.
inline std::string leading_question_word(std::string_view text) { return punctuate_as_question(text); }
// The turn ends as a question.
bool has_question_opener_clause(std::string_view text);
// The turn stops on a request verb that still needs its object («tell me»).
bool ends_on_open_request(std::string_view text);
// The turn stops on a function word that leaves it unfinished («I went to the»).
bool ends_on_function_word(std::string_view text);
// At least ten characters, ending in ".", "!", "?", "`" or ")".
bool looks_like_complete_sentence(std::string_view text);

// Turn words: raw words trimmed to letters, digits and the ASCII apostrophe,
// lowercased, empty ones dropped.
std::vector<std::string> turn_words(std::string_view text);

}  // namespace bv::core_algo

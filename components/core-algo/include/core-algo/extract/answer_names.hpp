#pragma once
// The capitalised name phrases a candidate answer offers, without those that
// only repeat the question; a sentence of parallel clauses answers from the
// one clause that mentions a name of the question. Pure functions.
#include <string>
#include <string_view>
#include <vector>

#include "core-algo/words/name_phrases.hpp"

namespace bv::core_algo {

// Phrases in order of first appearance, without duplicates.
std::vector<std::string> answer_name_phrases(std::string_view text, std::string_view question);
// The lowercase pieces of the question's name-like words (its first word
// only when hyphenated).
inline std::vector<std::string> question_name_words(std::string_view question) {
  return capitalized_name_terms(question);
}
// The unfiltered name phrases of a text.
inline std::vector<std::string> name_phrases(std::string_view text) { return name_runs(text); }
// Every letter is upper case (true for an empty text).
bool has_no_lowercase_letters(std::string_view text);

}  // namespace bv::core_algo

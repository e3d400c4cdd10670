#pragma once
// Key terms of a retrieved text: acronyms and runs of one to four
// capitalised words, weighed by length, heaviest first. Pure function.
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace bv::core_algo {

struct KeyTermCandidate {
  std::string term;
  double weight = 0;

  bool operator==(const KeyTermCandidate&) const = default;
};

inline constexpr std::array<std::string_view, 47> KEY_TERM_STOPWORDS = {
    "the", "this", "that", "these", "those", "how", "why",  "what", "when",    "where", "who", "which",
    "is",  "are",  "was",  "were",  "a",     "an",  "it",   "its",  "if",      "then",  "else", "and",
    "but", "or",   "not",  "no",    "yes",   "we",  "you",  "they", "he",      "she",   "our", "your",
    "their", "for", "with", "without", "on", "in",  "of",   "to",   "as",      "by",    "at"};

// 1 to 8 alphabetic characters, all of them upper case.
bool is_acronym(std::string_view word);
// An upper-case first character, more than one character, a later lower-case letter.
bool is_capitalised_word(std::string_view word);

std::vector<KeyTermCandidate> extract_key_terms(std::string_view text);

}  // namespace bv::core_algo

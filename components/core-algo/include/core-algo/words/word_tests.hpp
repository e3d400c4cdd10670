#pragma once
// The words area holds the word lists, filters and phrase and name finders
// that the answer checks, instant answers and live policy apply to the words
// that text/ cuts out; scanning a text into words stays in text/.
//
// Word tests that the name, filter and record helpers of this area rest on
// and that other areas call too: the light suffix stem, word tokens,
// content word sets and the subject-candidate reading of one word. (The
// whole-word search is contains_whole_word in extract/answer_span.hpp.) A letter or digit is a
// character with the Unicode Alphabetic property or of category Nd, Nl or
// No. Pure functions over borrowed text.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core-algo/text/coverage.hpp"

namespace bv::core_algo {

// A word of more than four characters loses a final "ing", else "ed" or
// "es", else "s"; other words come back unchanged.
std::string light_stem(std::string_view word);

// Some piece of the text between characters that are not letters or digits
// equals the word.
bool has_word_token(std::string_view text, std::string_view word);
// Some lowercased piece of the clause between characters that are neither
// letters, digits nor '-' equals one of the terms.
bool shares_token_with_terms(std::span<const std::string> terms, std::string_view clause);

// The lowercased runs of letters and digits of at least two bytes that are
// not among the 55 content stop words, a final 's' off words of four or
// more bytes.
WordSet content_word_set(std::string_view text);
// How many members of the text's content word set are in `words`.
std::size_t shared_content_word_count(const WordSet& words, std::string_view text);

// A word of a text read as a possible subject: the trimmed word, and whether
// it mixes digits and letters (such a word counts at any position).
struct SubjectCandidate {
  std::string word;
  bool has_digit = false;

  bool operator==(const SubjectCandidate&) const = default;
};
// `position` is the word's 0-based place among the white-space words.
std::optional<SubjectCandidate> subject_candidate_of_word(std::size_t position, std::string_view word);

}  // namespace bv::core_algo

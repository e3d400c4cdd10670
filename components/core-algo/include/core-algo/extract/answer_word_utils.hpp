#pragma once
// Word routines of the instant answer and its checks: overlap and
// identifier word sets, stems, whole-word tests, the distinctive-phrase
// finder and the passage-line subject filter. The sets belong to the caller.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core-algo/words/name_phrases.hpp"
#include "core-algo/words/subject_phrases.hpp"
#include "core-algo/words/word_tests.hpp"

namespace bv::core_algo {

inline constexpr std::array<std::string_view, 55> OVERLAP_STOPWORDS = {
    "a",    "about", "after", "an",   "and",    "any",   "are",   "at",   "be",    "before", "by",
    "can",  "could", "did",   "do",   "does",   "for",   "from",  "has",  "have",  "how",    "i",
    "if",   "in",    "into",  "is",   "it",     "its",   "me",    "my",   "not",   "of",     "on",
    "or",   "our",   "should", "that", "the",   "this",  "to",    "us",   "was",   "we",     "were",
    "what", "when",  "where", "which", "who",   "why",   "will",  "with", "would", "you",    "your"};

using OverlapWordSet = std::unordered_set<std::string>;

void add_overlap_words(std::string_view text, OverlapWordSet& set);
void add_identifier_words(std::string_view text, OverlapWordSet& set);
void append_alphanumeric_lowercase(std::span<const std::string_view> texts, std::string& out);
void add_stems(const OverlapWordSet& words, OverlapWordSet& out);
// A maximal run of letters and digits of the text equals the word exactly.
inline bool has_whole_word(std::string_view word, std::string_view text) { return has_word_token(text, word); }
// A lowercased run of letters, digits and '-' of the text is listed.
inline bool has_listed_word(std::span<const std::string> words, std::string_view text) {
  return shares_token_with_terms(words, text);
}
bool has_word_mid_sentence(std::string_view word, std::string_view text);
// A short keyword query rather than a sentence: some alphanumeric character,
// at most five white-space words, ASCII only, and a first alphanumeric run
// that is none of the 36 question and request openers ("what", "tell", ...).
bool is_keyword_query(std::string_view text);
// The first candidate not in the question, in at most half of the
// references and in some passage (whole phrases, ignoring case).
std::optional<std::string_view> first_distinctive_phrase(std::span<const std::string> candidates,
                                                         std::string_view question,
                                                         std::span<const std::string_view> references,
                                                         std::span<const std::string_view> passages);

// A passage line that is no heading, bullet or numbered item and speaks
// about the subject, by the answer checks' own same-subject test.
template <typename SameSubject>
bool is_plain_line_on_subject(std::string_view line, std::string_view subject, SameSubject&& same_subject) {
  return is_prose_line(line) && same_subject(line, subject);
}

}  // namespace bv::core_algo

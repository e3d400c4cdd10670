#pragma once
// Fixed narrowings of a word list: question words and short words dropped,
// leading connectors skipped, a cut at a condition word, fillers, count
// words and excluded topic words dropped, stutters removed, two-list
// intersections and differences, and filters by another test. Words compare
// byte for byte (the tables are lowercase); every result keeps input order
// and refers to the caller's items (pointers or views) unless it says
// otherwise. Pure functions.
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core-algo/text/coverage.hpp"
#include "core-algo/words/word_tests.hpp"

namespace bv::core_algo {

inline constexpr std::array<std::string_view, 33> SENTENCE_STOP_WORDS = {
    "how",  "what",  "who",   "whom",  "whose", "when",   "where", "why", "which", "are",  "was",
    "were", "been",  "does",  "did",   "can",   "could",  "should", "would", "will", "the", "and",
    "for",  "there", "you",   "your",  "our",   "any",    "has",   "have", "its",   "with", "from"};

using WordRefs = std::vector<const std::string*>;

// Words of at least three characters that are no sentence stop word.
WordRefs question_content_words(std::span<const std::string> words);
WordRefs question_content_words_of_set(const WordSet& words);
// Everything after the leading run of connector words ("so", "and", "then", ...).
WordRefs skip_leading_connectors(std::span<const std::string> words);
// The words before the first "if" or "or".
std::vector<std::string_view> take_until_condition_word(std::span<const std::string_view> words);
// The first n words that are no filler word.
WordRefs first_non_filler_words(std::span<const std::string> words, std::size_t n);
// The words that are no count word (is_not_count_word).
WordRefs drop_count_words(std::span<const std::string> words);
// Every word but "failover", "leaderboard" and "leaderboards".
std::vector<std::string_view> drop_excluded_topic_words(std::span<const std::string_view> words);

// The raw words at positions [begin, end) that are neither a cut-off start
// of the next compared word (except "a" and "i") nor a repeat of it. Every
// position of the range must be valid in both lists.
std::vector<std::string_view> drop_stutters(std::span<const std::string_view> compared,
                                            std::span<const std::string_view> raw, std::size_t begin,
                                            std::size_t end);

// The words of `first` that occur in `second` (each occurrence kept).
WordRefs shared_words(std::span<const std::string> first, std::span<const std::string> second);
WordRefs shared_words(std::span<const std::string> first, std::span<const std::string* const> second);
// The words of `first` that occur nowhere in `second`.
WordRefs words_not_in(std::span<const std::string> first, std::span<const std::string> second);

// The clauses that share a token with the terms (shares_token_with_terms).
std::vector<std::string_view> clauses_with_terms(std::span<const std::string_view> clauses,
                                                 std::span<const std::string> terms);
// The first view of every pair whose second view holds the word as a token.
std::vector<std::string_view> collect_filtered_strings(
    std::span<const std::pair<std::string_view, std::string_view>> pairs, std::string_view word);
// The texts whose shared content word count with `words` is exactly `target`.
std::vector<std::string_view> strings_with_overlap(std::span<const std::string_view> texts, const WordSet& words,
                                                   std::size_t target);

// subject_candidate_of_word of every white-space word, in text order.
std::vector<SubjectCandidate> collect_subject_candidates(std::string_view text);

}  // namespace bv::core_algo

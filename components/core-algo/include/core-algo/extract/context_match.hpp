#pragma once
// Whether a candidate's preceding question or heading asks what the user
// asked, with word tests that tolerate inflection, prefixes and
// abbreviations. Pure functions.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core-algo/extract/candidate_build.hpp"
#include "core-algo/words/word_filters.hpp"

namespace bv::core_algo {

// The question stop words are the shared sentence stop words.
inline constexpr const auto& QUESTION_STOPWORDS = SENTENCE_STOP_WORDS;

using QuestionWords = std::unordered_set<std::string>;

// The candidate's preceding question when it matches, else its heading when
// that matches, else none.
std::optional<std::string_view> match_candidate_context(std::string_view question, const QuestionWords& question_words,
                                                        const AnswerCandidate& candidate);
bool faq_question_matches(std::string_view question, std::string_view faq_question, std::string_view heading_lines);
bool faq_words_cover(const QuestionWords& question_words, std::string_view faq_question,
                     std::string_view heading_lines);
bool heading_matches_question(std::string_view question, std::string_view heading);
bool word_matches_terms(std::string_view word, std::span<const std::string> terms);
// Words over four characters lose "ing", else "ed"/"es", else "s", then one final 'e'.
std::string_view stem_word(std::string_view word);
bool is_abbreviation_of(std::string_view word, std::span<const std::string> terms);

}  // namespace bv::core_algo

#pragma once
// Utterances that continue a pending question: a clarification of it, or a
// broken-off question finished a moment later.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace bv::core_algo {

inline constexpr std::array<std::string_view, 16> CONDITIONAL_OPENERS = {
    "if", "when", "while", "since", "whenever", "unless", "because", "where", "knowing", "assuming",
    "considering", "given", "say", "after", "before", "once"};
inline constexpr std::array<std::string_view, 20> AUXILIARY_VERBS = {
    "is", "do", "am", "are", "was", "did", "can", "has", "had", "may",
    "were", "does", "will", "have", "must", "could", "would", "shall", "might", "should"};
inline constexpr std::array<std::string_view, 21> TOPIC_CHANGE_WORDS = {
    "next", "move", "lets", "cool", "nice", "good", "let's", "thank", "great", "moving", "thanks",
    "another", "perfect", "awesome", "interesting", "anyway", "anyways", "switch", "switching", "change", "changing"};
inline constexpr std::array<std::string_view, 11> PERSONAL_PRONOUNS = {"i", "we", "you", "they", "he", "she",
                                                                       "it", "i'm", "we're", "you're", "they're"};

bool contains_word_sequence(std::span<const std::string> words, std::string_view phrase);
// The rest of the text after a leading phrase (ignoring case) that ends at a
// word boundary, with leading spaces, ',', '-' and ':' removed.
std::optional<std::string_view> strip_leading_phrase(std::string_view s, std::string_view phrase);
// The core phrase of a clarification of the pending question; absent when the
// utterance is no clarification or adds nothing.
std::optional<std::string> clarification_rewrite(std::string_view text, std::string_view pending,
                                                 bool conditional_clauses_allowed);

bool is_wh_word(std::string_view word);
bool has_auxiliary_verb(std::span<const std::string> words);
// The pending text and the utterance joined when the utterance finishes an
// unfinished question; absent otherwise.
std::optional<std::string> clarification_question_shape(std::string_view text, std::string_view pending);

}  // namespace bv::core_algo

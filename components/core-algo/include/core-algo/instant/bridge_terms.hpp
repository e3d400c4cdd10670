#pragma once
// Names in the top passages' answer sentences that link a question to
// another document (bridge terms), and the small tests with which the
// answer assembly accepts or skips answer sentences. Pure functions.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core-algo/text/coverage.hpp"
#include "core-algo/text/instant_answer_records.hpp"

namespace bv::core_algo {

// (sentence text, question) -> the name phrases the sentence offers for the question.
using NamePhraseFinder = std::function<std::vector<std::string>(std::string_view, std::string_view)>;
// (question, passage text, heading) -> the heading names a subject the question does not ask about.
using HeadingSubjectTest = std::function<bool(std::string_view, std::string_view, std::string_view)>;

// At most two name phrases, in the order found, from the first three passages.
std::vector<std::string> answer_bridge_terms(std::span<const InstantAnswerPassage> passages, std::string_view question,
                                             const NamePhraseFinder& name_phrases);
// The same, with the answer sentences of each of the first three passages
// already cut (`sentences[i]` for passages[i]).
std::vector<std::string> answer_bridge_terms(std::span<const InstantAnswerPassage> passages, std::string_view question,
                                             const NamePhraseFinder& name_phrases,
                                             std::span<const std::vector<AnswerSentence>> sentences);

// The entry's heading (given, or that of its answer sentence) is unrelated to the question.
bool heading_unrelated_to_question(std::span<const InstantAnswerPassage> passages,
                                   std::span<const AnswerSentence> sentences, std::string_view question,
                                   const AnswerSentence& entry, const std::optional<std::string>& heading,
                                   const HeadingSubjectTest& shares_long_word);

// A table row of the passage names one of the key words as a whole word.
bool table_row_names_key_word(std::span<const AnswerSentence> sentences, std::span<const std::string> key_words,
                              std::string_view label);

// A one-line bullet entry whose sibling bullet with the same key word covers
// more of the question.
bool has_richer_sibling_bullet(std::string_view question, const AnswerSentence& entry,
                               std::span<const AnswerSentence> sentences);

// The question words among the content words of the line after its leading capitalised words.
WordSet shared_question_words_of_line(const WordSet& question_words, std::string_view line);

// ASCII capital first, an ASCII digit somewhere.
bool is_capitalised_with_digit(std::string_view word);

}  // namespace bv::core_algo

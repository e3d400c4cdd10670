#pragma once
// A passage turned into answer sentences that keep its structure: every
// unit knows its section heading, a bullet list gives one record per item and
// a pipe table one record per data row, rendered "header: cell; ...". Pure
// functions over borrowed text; results are owned by the caller.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core-algo/text/instant_answer_records.hpp"
#include "core-algo/text/sentences.hpp"
#include "core-algo/words/word_tests.hpp"

namespace bv::core_algo {

// Code units of a source-file passage (import-only and documented
// declaration units dropped), else its sentences; labelled with the passage label.
std::vector<SentenceSpan> units_of_passage(const InstantAnswerPassage& passage);

// At least two non-blank lines, each starting "- " or "* ".
bool is_bullet_list(std::string_view text);

// The answer sentences of one passage, in unit order.
std::vector<AnswerSentence> answer_sentences_of_passage(const InstantAnswerPassage& passage);

// The data rows of the table(s) inside `unit` of the passage text.
std::vector<AnswerSentence> table_row_sentences(std::string_view passage_text, const SentenceSpan& unit,
                                                const std::optional<std::string>& heading);

// (question, passage text, sentence text): the passage line holding the
// sentence is a question-shaped heading the sentence answers.
using HeadingQuestionTest = std::function<bool(std::string_view, std::string_view, std::string_view)>;

// The position in `order` whose candidate answers a question-shaped heading
// of its prose passage among the first `top_count`, unless the first
// candidate already does.
std::optional<std::size_t> prefer_heading_question_candidate(std::span<const InstantAnswerPassage> passages,
                                                             std::size_t top_count, std::string_view question,
                                                             std::span<const CandidateSentence> candidates,
                                                             std::span<const std::size_t> order,
                                                             const HeadingQuestionTest& answers_heading_question);

}  // namespace bv::core_algo

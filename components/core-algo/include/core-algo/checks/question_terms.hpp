#pragma once
// Question words the instant answers keep or weigh: code words such as
// model or version names, the question terms most passages lack, and the
// per-unit table sentences of a passage. The word tests and the row builder
// belong to the instant answers and are passed in.
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core-algo/text/instant_answer_records.hpp"
#include "core-algo/text/sentences.hpp"

namespace bv::core_algo {

using WordTest = std::function<bool(std::string_view)>;

// The question's runs of letters, digits and '-' that `is_code_word`
// accepts, lower-cased, in question order.
std::vector<std::string> question_code_words(std::string_view question, const WordTest& is_code_word);

// A unit of the passage that is all table: every line blank or opening
// with '|' after leading white space.
bool is_table_unit(const SentenceSpan& unit, std::string_view passage_label);

// For each unit of the passage (same source label) that is all table, in
// unit order, the records `rows(passage_text, unit)` builds, when there are
// more than 12 of them.
template <typename Rows>
std::vector<std::vector<AnswerSentence>> table_sentences_of_passage(std::string_view passage_label,
                                                                    std::string_view passage_text,
                                                                    std::span<const SentenceSpan> units, Rows&& rows) {
  std::vector<std::vector<AnswerSentence>> out;
  for (const SentenceSpan& unit : units) {
    if (!is_table_unit(unit, passage_label)) continue;
    std::vector<AnswerSentence> records = rows(passage_text, unit);
    if (records.size() > 12) out.push_back(std::move(records));
  }
  return out;
}

}  // namespace bv::core_algo

#pragma once
// The selections of passages and units that the candidate builder, the
// answer assembly and the passage features share. Pure: they read their
// inputs, return new lists in input order and change nothing.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core-algo/text/instant_answer_records.hpp"
#include "core-algo/text/sentences.hpp"

namespace bv::core_algo {

// Every passage's units (units_of_passage), concatenated in passage order.
std::vector<SentenceSpan> sentences_of_passages(std::span<const InstantAnswerPassage> passages);

// The declared symbols the question names, one per unit of a code passage
// (the first passage with the unit's label and a source-file path).
std::vector<std::string_view> code_symbols_for_units(std::span<const SentenceSpan> units,
                                                     std::span<const InstantAnswerPassage> passages,
                                                     std::string_view question);

// The row records of the large tables of the prose passages' units.
std::vector<AnswerSentence> table_sentences_of_prose_passages(std::span<const InstantAnswerPassage> passages,
                                                              std::span<const SentenceSpan> units);

// Each unit replaced by the records of its label that lie inside it.
std::vector<SentenceSpan> spans_with_inner_sentences(std::span<const SentenceSpan> units,
                                                     std::span<const AnswerSentence> records);

// The first 5 top passages, the later top passages naming a term as a whole
// word, then every passage after the top ones.
std::vector<const InstantAnswerPassage*> passages_in_answer_order(std::span<const InstantAnswerPassage> passages,
                                                                  std::size_t top_count,
                                                                  std::span<const std::string> terms);

// The answer passage's label, then the second passage's; invalid indices skipped.
std::vector<std::string_view> best_passage_labels(std::span<const InstantAnswerPassage> passages,
                                                  std::size_t answer_index, std::optional<std::size_t> second_index);

// The texts of the passages of `first` with the path of others[position].
std::vector<std::string_view> texts_from_same_file(std::span<const InstantAnswerPassage> first,
                                                   std::span<const InstantAnswerPassage> others, std::size_t position);

// "{label}: {text}" per pair; the shorter list decides the count.
std::vector<std::string> label_text_lines(std::span<const std::string_view> labels,
                                          std::span<const std::string_view> texts);

}  // namespace bv::core_algo

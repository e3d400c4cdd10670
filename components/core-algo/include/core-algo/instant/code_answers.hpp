#pragma once
// Candidates from source-file passages: the declared symbol a question
// names, whether a declaration answers the question, and the display of a
// declaration candidate with its name spelled out as words. The source-file
// and code-location tests are is_code_file_path and asks_for_code_symbol
// (extract/code_passage.hpp). Pure functions over borrowed text.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core-algo/text/instant_answer_records.hpp"
#include "core-algo/text/sentences.hpp"

namespace bv::core_algo {

// The symbol declared on the unit's line, when a token of the question
// equals it (ASCII case ignored) and it has at least two words.
std::optional<std::string_view> question_names_declared_symbol(std::string_view question, std::string_view passage_text,
                                                               const SentenceSpan& unit);

// The candidate's line declares an identifier of at least two content terms,
// all of which the question asks for.
bool code_candidate_answers_question(std::string_view question, std::string_view passage_text,
                                     const CandidateSentence& candidate);

// "{name words}: {cleaned lines}" for a candidate on a declaration line.
std::optional<std::string> code_candidate_display(std::string_view passage_text, const CandidateSentence& candidate);

// The next piece of a code-term split shorter than 200 bytes, passing over
// longer ones; none once `next` (giving the split's pieces) is exhausted.
template <typename Next>
std::optional<std::string_view> short_split_pieces_next(Next& next) {
  constexpr std::size_t kLongPiece = 200;
  while (std::optional<std::string_view> piece = next()) {
    if (piece->size() < kLongPiece) return piece;
  }
  return std::nullopt;
}

// The line of the text that holds [start, end), when the range stays on one line.
std::optional<std::string_view> code_line_of_span(std::string_view text, std::size_t start, std::size_t end);

}  // namespace bv::core_algo

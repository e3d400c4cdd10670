#pragma once
// Answer candidates: the sentences of retrieved passages that can stand as
// an answer (no headings, hidden comments, injected instructions or
// questions), each with the headings above it and, in question-and-answer
// layouts, the question it answers. Pure functions.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core-algo/text/sentences.hpp"

namespace bv::core_algo {

struct AnswerCandidate {
  std::string source;
  std::string text;
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t ordinal = 0;
  std::string heading_lines;  // non-question headings so far, each with a line feed
  std::optional<std::string> heading;
  std::optional<std::string> faq_question;

  bool operator==(const AnswerCandidate&) const = default;
};

std::vector<AnswerCandidate> build_answer_candidates(std::span<const SentenceSpan> sentences);
// Ends with '?' right after a letter or digit, closing quotes and brackets aside.
bool ends_with_question_mark(std::string_view text);
// The question line of a preceding question: its last capitalised line.
std::string_view faq_question_text(std::string_view text);
// Offset just past the last line feed that a capitalised line follows.
std::optional<std::size_t> last_capitalised_line_start(std::string_view text);

}  // namespace bv::core_algo

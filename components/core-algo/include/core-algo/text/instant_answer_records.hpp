#pragma once
// The records that the steps of the instant-answer pipeline pass between
// them. Plain values; every byte offset is an offset into the passage text.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace bv::core_algo {

// The caller's borrowed view of one retrieved passage, in retrieval order.
struct InstantAnswerPassage {
  std::string_view label;  // the passage's chunk id; sentences cut from it carry it
  std::string_view path;   // "{source id}/{relative path}"
  std::string_view text;
  std::optional<std::string_view> previous_text;  // the chunk before it in the same file
  std::optional<std::string_view> next_text;      // the chunk after it
};

// One candidate answer sentence.
struct CandidateSentence {
  std::string label;
  std::string text;
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t ordinal = 0;
  std::string display;  // what the scorer reads and the card may show
  std::optional<std::string> lead_in;
  double lexical_score = 0.0;
  bool has_lead_in = false;

  bool operator==(const CandidateSentence&) const = default;
};

// One answerable unit of a passage: a sentence, a bullet item or a table row.
struct AnswerSentence {
  std::string label;
  std::string text;
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t ordinal = 0;
  std::optional<std::string> table_row;  // the rendering of a table row
  std::optional<std::string> heading;    // the section heading without its '#' marks

  bool operator==(const AnswerSentence&) const = default;
};

// The answer of one candidate, and the answer finally chosen.
struct AnswerText {
  std::string text;  // trimmed, never empty
  std::size_t passage_index = 0;
  // The other part of a two-part answer, shown on the line before `text`.
  std::shared_ptr<const AnswerText> leading_part;

  bool operator==(const AnswerText& o) const {
    if (text != o.text || passage_index != o.passage_index) return false;
    if (!leading_part || !o.leading_part) return !leading_part && !o.leading_part;
    return *leading_part == *o.leading_part;
  }
};

}  // namespace bv::core_algo

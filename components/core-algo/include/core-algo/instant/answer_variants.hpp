#pragma once
// A two-sentence answer: an anchor sentence that names something and a
// bridge sentence from another place that explains the same name.
#include <optional>
#include <string>
#include <string_view>

#include "core-algo/text/sentences.hpp"

namespace bv::core_algo {

struct AnswerVariant {
  SentenceSpan anchor_sentence;
  SentenceSpan bridge_sentence;
  std::string bridge_term;
  std::string text;  // what the sentence scorer reads: "{anchor display} {bridge display}"
  std::optional<std::string> anchor_rendering;
  std::optional<std::string> bridge_rendering;
  bool bridge_from_extra_passage = false;

  bool operator==(const AnswerVariant&) const = default;
};


// The term lies in the part of a compound sentence (clauses cut at ";" and
// ", and ", pronoun-led clauses kept with the one before) that the question
// is about; true whenever that part cannot be told.
bool term_in_question_part(std::string_view text, std::string_view question, std::string_view term);

}  // namespace bv::core_algo

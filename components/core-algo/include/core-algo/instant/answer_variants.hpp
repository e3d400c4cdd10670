#pragma once
// A two-sentence answer: an anchor sentence that names something and a
// bridge sentence from another place that explains the same name.
#include <optional>
#include <string>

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

}  // namespace bv::core_algo

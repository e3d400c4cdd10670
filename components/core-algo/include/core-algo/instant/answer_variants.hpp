#pragma once
// A two-sentence answer: an anchor sentence that names something and a
// bridge sentence from another place that explains the same name.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core-algo/text/instant_answer_records.hpp"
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

// The two-sentence answers for the ranked candidates: the best three
// candidates (and up to two related sentences of the top passages) as
// anchors, each paired through a name it offers for the question with a
// sentence of another source that mentions the same name. `passages` are
// the builder's working passages, of which the first `top_count` are the top
// ones (top_count <= passages.size()); every index in `order` indexes
// `candidates`. Variants come in creation order.
std::vector<AnswerVariant> answer_variants(std::span<const InstantAnswerPassage> passages, std::size_t top_count,
                                           std::string_view question, std::span<const CandidateSentence> candidates,
                                           std::span<const std::size_t> order);

// The term lies in the part of a compound sentence (clauses cut at ";" and
// ", and ", pronoun-led clauses kept with the one before) that the question
// is about; true whenever that part cannot be told.
bool term_in_question_part(std::string_view text, std::string_view question, std::string_view term);

}  // namespace bv::core_algo

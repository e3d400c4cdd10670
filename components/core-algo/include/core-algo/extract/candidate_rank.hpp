#pragma once
// The lexical first stage of the instant answer: candidates built from the
// top passages' sentences, those that cannot be the answer removed, the
// rest scored against the question with inverse-document-frequency weights
// over the candidates themselves. Pure function.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core-algo/text/sentences.hpp"

namespace bv::core_algo {

// A lead-in for the sentence with this source and start.
struct CandidateLeadIn {
  std::string_view source;
  std::size_t start = 0;
  std::string text;
};

struct RankedCandidate {
  std::string source;
  std::string text;
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t ordinal = 0;
  std::string display;
  std::optional<std::string> matched_heading;
  double score = 0;
  bool context_matched = false;

  bool operator==(const RankedCandidate&) const = default;
};

// Candidate counts of the question's words; its keys are the question words.
using QuestionWordCounts = std::unordered_map<std::string, std::size_t>;

std::vector<RankedCandidate> rank_answer_candidates(std::string_view question, std::span<const SentenceSpan> sentences,
                                                    std::span<const CandidateLeadIn> lead_ins, std::size_t limit);
bool is_short_label(std::string_view text);
bool starts_with_pronoun(std::string_view text);
std::string heading_prefixed_text(std::string_view text, const std::optional<std::string>& heading,
                                  const QuestionWordCounts& df, std::size_t n);

}  // namespace bv::core_algo

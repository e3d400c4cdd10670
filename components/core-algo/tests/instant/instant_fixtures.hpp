/*
 * Builds a passage or a candidate sentence from just the strings a test cares about. The passage's
 * last two optional fields stay empty, and the candidate's other fields keep their defaults.
 */
#pragma once
// Small record builders shared by the instant-answer tests.
#include <optional>
#include <string>
#include <string_view>

#include "core-algo/text/instant_answer_records.hpp"

namespace bv::core_algo::instant_test {

inline InstantAnswerPassage passage(std::string_view label, std::string_view path, std::string_view text) {
  return InstantAnswerPassage{label, path, text, std::nullopt, std::nullopt};
}

inline CandidateSentence candidate(std::string label, std::string text) {
  CandidateSentence c;
  c.label = std::move(label);
  c.text = std::move(text);
  return c;
}

}  // namespace bv::core_algo::instant_test

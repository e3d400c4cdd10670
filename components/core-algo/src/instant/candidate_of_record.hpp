#pragma once
// A sentence record (a sentence span or an answer sentence) read as a
// candidate whose display is its own text, for the answer-text helpers.
#include <string>
#include <string_view>

#include "core-algo/text/instant_answer_records.hpp"

namespace bv::core_algo::instant_detail {

template <typename Record>
CandidateSentence candidate_of_record(const Record& r, std::string_view label) {
  CandidateSentence c;
  c.label = std::string(label);
  c.text = r.text;
  c.start = r.start;
  c.end = r.end;
  c.ordinal = r.ordinal;
  c.display = r.text;
  return c;
}

}  // namespace bv::core_algo::instant_detail

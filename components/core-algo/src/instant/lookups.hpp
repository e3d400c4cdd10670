#pragma once
// Small lookups the instant-answer sources share: a passage by label and
// the two word-set relations the answer steps compare by.
#include <algorithm>
#include <span>
#include <string>
#include <string_view>

#include "core-algo/text/coverage.hpp"
#include "core-algo/text/instant_answer_records.hpp"

namespace bv::core_algo::instant_detail {

// The first passage with the label, none when no passage carries it.
inline const InstantAnswerPassage* first_with_label(std::span<const InstantAnswerPassage> passages,
                                                    std::string_view label) {
  auto it = std::ranges::find_if(passages, [&](const InstantAnswerPassage& p) { return p.label == label; });
  return it == passages.end() ? nullptr : &*it;
}

// The sets have a member in common; walks the smaller one.
inline bool shares_word(const WordSet& a, const WordSet& b) {
  const WordSet& small = a.size() <= b.size() ? a : b;
  const WordSet& large = a.size() <= b.size() ? b : a;
  return std::ranges::any_of(small, [&](const std::string& w) { return large.contains(w); });
}

// Every member of `part` is in `whole` (true for an empty `part`).
inline bool is_word_subset(const WordSet& part, const WordSet& whole) {
  return part.size() <= whole.size() && std::ranges::all_of(part, [&](const std::string& w) { return whole.contains(w); });
}

}  // namespace bv::core_algo::instant_detail

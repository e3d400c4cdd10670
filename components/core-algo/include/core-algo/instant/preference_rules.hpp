#pragma once
// Rules that may move another candidate to the front of the ranked order:
// one from the top passage, a richer sibling of the same passage, and the
// candidate from the version (older or current) the question asks about;
// also the older-version tests and the two sides of a comparison question.
// Each rule only proposes a position in the order. Pure functions.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core-algo/checks/statement_freshness.hpp"
#include "core-algo/text/coverage.hpp"
#include "core-algo/text/instant_answer_records.hpp"

namespace bv::core_algo {

// Some word shares the term's first five characters (shorter words must
// equal it), or both have five or more characters, lengths within one and
// an edit distance below 2.
bool fuzzy_word_match(std::span<const std::string> words, std::string_view term);

// The words of the list that fuzzily match one of the pieces, in list order.
std::vector<std::string> words_matching_terms(std::span<const std::string> words, std::span<const std::string> pieces);

// The terms that fuzzily match a long word of candidates[index].text.
std::vector<std::string_view> candidate_matched_terms(std::span<const CandidateSentence> candidates,
                                                      std::span<const std::string> terms, std::size_t index);

// `scores` are per candidate; `order` holds candidate indices, best first.
std::optional<std::size_t> prefer_top_passage(std::span<const InstantAnswerPassage> passages,
                                              std::string_view question,
                                              std::span<const CandidateSentence> candidates,
                                              std::span<const double> scores, std::span<const std::size_t> order);

std::optional<std::size_t> prefer_richer_sibling(std::span<const InstantAnswerPassage> passages,
                                                 std::string_view question,
                                                 std::span<const CandidateSentence> candidates,
                                                 std::span<const double> scores, std::span<const std::size_t> order);

// states_supersession and states_outdated come with checks/statement_freshness.hpp.
bool asks_about_past(std::string_view question);

// `labels` are the candidates' labels in ranked order; the answer is a position.
std::optional<std::size_t> older_version_check(std::span<const InstantAnswerPassage> passages,
                                               std::string_view question, std::span<const std::string_view> labels);

// The index of an outdated passage of another file among the first three,
// when the answer passage states that it supersedes something.
std::optional<std::size_t> is_older_version(std::span<const InstantAnswerPassage> passages, std::size_t passage_count,
                                            std::string_view question, std::size_t answer_index);

// The content words of the two compared sides, when they share none.
std::optional<std::pair<WordSet, WordSet>> comparison_sides(std::string_view question);

}  // namespace bv::core_algo

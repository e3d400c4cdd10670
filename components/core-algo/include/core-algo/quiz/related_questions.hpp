#pragma once
// Follow-up questions that the passages of a live answer can answer:
// questions written in the material and the practice questions built from
// each passage, without repeats of the asked question or of each other,
// ranked by the asked question's specific terms they share. Pure functions.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bv::core_algo {

// Words that say nothing about the subject of a question.
inline constexpr auto GENERIC_QUESTION_WORDS = std::to_array<std::string_view>(
    {"difference", "differ", "between", "example", "describe", "mean", "work", "way", "use", "time", "thing", "kind",
     "type", "good", "best", "main", "important", "handle", "happen", "explain", "tell", "give", "define", "list",
     "walk", "talk"});
static_assert(GENERIC_QUESTION_WORDS.size() == 26);

// One retrieved passage, in rank order.
struct RelatedPassage {
  std::string_view source_id;
  std::string_view relative_path;
  std::string_view text;
  std::string_view context_header;
  bool is_code = false;
};

struct RelatedCandidate {
  std::string text;
  std::string relative_path;
  std::size_t passage_index = 0;  // position in the passage list, repeats counted
  bool operator==(const RelatedCandidate&) const = default;
};

// Equal, or the shorter (3 bytes or more) begins the longer and the lengths
// differ by at most 3 bytes.
bool related_term_match(std::string_view a, std::string_view b);

// The candidates of the passages in discovery order: each passage's written
// questions, then its practice questions; a passage equal to an earlier one
// gives nothing. At most `limit` candidates when one is given.
std::vector<RelatedCandidate> related_questions(std::span<const RelatedPassage> passages, std::string_view question,
                                                std::span<const std::string_view> excluded,
                                                std::optional<std::size_t> limit);
// The candidates of the first three passages that share terms with the
// question, most shared first, ties in discovery order.
std::vector<RelatedCandidate> rank_related_questions(std::vector<RelatedCandidate> candidates,
                                                     std::string_view question);
// Whether `a` repeats `b`: the same match key, the same words up to
// initialisms, or three quarters of a's tokens (template words off) in b.
bool same_related_question(std::string_view a, std::string_view b);
// The question written on one line of material, or none.
std::optional<std::string> question_from_line(std::string_view line);

}  // namespace bv::core_algo

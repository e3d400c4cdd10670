#pragma once
// Tests that tell an answer that shares the material's words from one that
// says the opposite: opposite direction words, another agent, another first
// item, a swapped order, a flipped negation, other numbers, other scope or
// write/delete words. Pure functions over borrowed text.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core-algo/text/coverage.hpp"

namespace bv::core_algo {

// A row of two opposite word groups.
struct OppositeWords {
  std::span<const std::string_view> a;
  std::span<const std::string_view> b;
};

namespace opposite_groups {
inline constexpr auto kSlow =
    std::to_array<std::string_view>({"slow", "slows", "slower", "slowed", "slowing", "slowly"});
inline constexpr auto kFast =
    std::to_array<std::string_view>({"fast", "faster", "quicker", "speeds", "speeding", "quickly"});
inline constexpr auto kMore = std::to_array<std::string_view>({"increase", "increases", "increased", "raise", "raises",
                                                               "raised", "higher", "more", "grows", "rose", "rise",
                                                               "rises", "climbed"});
inline constexpr auto kLess = std::to_array<std::string_view>({"decrease", "decreases", "decreased", "lower", "lowers",
                                                               "lowered", "less", "fewer", "shrinks", "fell", "fall",
                                                               "falls", "dropped"});
inline constexpr auto kAlways = std::to_array<std::string_view>({"always"});
inline constexpr auto kNever = std::to_array<std::string_view>({"never"});
inline constexpr auto kAllow = std::to_array<std::string_view>({"allow", "allows", "allowed", "permits", "permitted"});
inline constexpr auto kBlock =
    std::to_array<std::string_view>({"block", "blocks", "blocked", "forbids", "forbidden", "prevents"});
inline constexpr auto kLarger = std::to_array<std::string_view>({"larger", "bigger"});
inline constexpr auto kSmaller = std::to_array<std::string_view>({"smaller"});
inline constexpr auto kHelps = std::to_array<std::string_view>({"helps", "improves"});
inline constexpr auto kHurts = std::to_array<std::string_view>({"hurts", "worsens"});
inline constexpr auto kWithin = std::to_array<std::string_view>({"within", "single", "exactly"});
inline constexpr auto kAcross = std::to_array<std::string_view>({"across", "shared"});
inline constexpr auto kDelete = std::to_array<std::string_view>(
    {"delete", "deletes", "deleted", "deleting", "removes", "evicts", "invalidates"});
inline constexpr auto kWrite = std::to_array<std::string_view>({"write", "writes", "wrote", "writing", "puts"});
static_assert(kSlow.size() == 6 && kFast.size() == 6 && kMore.size() == 13 && kLess.size() == 13);
static_assert(kAllow.size() == 5 && kBlock.size() == 6 && kDelete.size() == 7 && kWrite.size() == 5);
}  // namespace opposite_groups

inline constexpr std::array<OppositeWords, 6> DIRECTION_WORD_PAIRS = {{
    {opposite_groups::kSlow, opposite_groups::kFast},
    {opposite_groups::kMore, opposite_groups::kLess},
    {opposite_groups::kAlways, opposite_groups::kNever},
    {opposite_groups::kAllow, opposite_groups::kBlock},
    {opposite_groups::kLarger, opposite_groups::kSmaller},
    {opposite_groups::kHelps, opposite_groups::kHurts},
}};
inline constexpr std::array<OppositeWords, 2> SCOPE_AND_WRITE_WORD_PAIRS = {{
    {opposite_groups::kWithin, opposite_groups::kAcross},
    {opposite_groups::kDelete, opposite_groups::kWrite},
}};

// Whole lower-case words that negate the rest of their segment; words ending
// in "n't" (3 bytes or more) or "n\u2019t" (5 bytes or more) too.
inline constexpr auto NEGATION_CUES = std::to_array<std::string_view>(
    {"no", "not", "nor", "none", "zero", "never", "avoid", "avoids", "cannot", "rather", "without", "instead",
     "prevent", "prevents"});
static_assert(NEGATION_CUES.size() == 14);
// Words after which a leading "no" is no negation ("No one reads it").
inline constexpr auto NO_BEFORE_WORDS = std::to_array<std::string_view>(
    {"any", "anyone", "anybody", "anything", "everyone", "everybody", "the", "a", "an", "it", "its", "i", "we", "you",
     "they", "he", "she", "that", "this", "there", "these", "those", "only", "just", "each", "every", "all", "one"});
static_assert(NO_BEFORE_WORDS.size() == 28);
inline constexpr auto OTHER_PERSON_WORDS = std::to_array<std::string_view>(
    {"he", "she", "cto", "lead", "boss", "mentor", "manager", "director", "teammate", "colleague"});
static_assert(OTHER_PERSON_WORDS.size() == 10);
// Connectives skipped before the subject of a statement.
inline constexpr auto LEADING_CONNECTIVES = std::to_array<std::string_view>(
    {"so", "and", "but", "then", "that", "after", "later", "first", "finally", "afterwards", "eventually"});
static_assert(LEADING_CONNECTIVES.size() == 11);

bool is_negation_cue(std::string_view lowercase_word);

// The first row whose words set the tested text against the reference, when
// the two share at least two coverage tokens.
std::optional<std::size_t> direction_conflict(std::string_view tested, std::string_view reference);

// The sentence cut at ", but ", ", while ", ", whereas " and "; " (views of
// it, untrimmed; blank parts dropped).
std::vector<std::string_view> contrast_clauses(std::string_view sentence);

// The sentence with the highest token Jaccard above 0, earliest on ties.
std::optional<std::size_t> best_matching_sentence(std::string_view text, std::span<const std::string> sentences);

// Coverage tokens under a negation cue (up to the next ',', ':' or ';')
// and outside one.
struct NegationScopes {
  WordSet negated;
  WordSet plain;
};
NegationScopes negation_scopes(std::string_view text);

enum class StatementAgent : std::uint8_t { Other = 0, Speaker = 1, Undetermined = 2 };
// Who acted: the agent of a passive "by", else the subject.
StatementAgent statement_agent(std::string_view text);
// The word before "first" ("Validate the input first" gives "input").
std::optional<std::string> first_item(std::string_view text);
// "<be> <...ed|...en> by" somewhere in the text.
bool is_passive_with_by(std::string_view text);
// MX = A·C·B against MY = B·C·A in the shared once-only tokens.
bool has_order_swap(std::string_view clause, std::string_view sentence);

// The checklist sentence that the clause talks about and contradicts, or none.
std::optional<std::size_t> clause_contradiction(std::string_view clause, std::span<const std::string> checklist);

}  // namespace bv::core_algo

#pragma once
// Word and number utilities of the conversation policy, heard-term matching
// and the answer checks. Where a step rests on a test that belongs to those
// subsystems, the test is passed in (with the shared helper as default
// where one exists).
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core-algo/checks/numeric_facts.hpp"
#include "core-algo/text/word_iterators.hpp"

namespace bv::core_algo {

inline constexpr std::array<std::string_view, 50> CONTENT_STOPWORDS = {
    "about", "after", "again", "also",  "already", "been",  "being", "from",  "have",  "here",
    "into",  "just",  "like",  "more",  "most",    "much",  "only",  "over",  "really", "some",
    "such",  "than",  "that",  "their", "them",    "then",  "there", "these", "they",  "this",
    "those", "very",  "were",  "what",  "when",    "where", "which", "while", "will",  "with",
    "would", "your",  "you're", "we've", "it's",   "i'm",   "i've",  "i'll",  "let's", "okay"};
inline constexpr std::array<std::string_view, 5> TIME_UNIT_WORDS = {"year", "week", "month", "sprint", "quarter"};

// White-space words trimmed to letters, digits, '-' and '\'', lowercased.
inline std::vector<std::string> collect_lower_words(std::string_view text) {
  return lowercase_trimmed_words(text, KeepSet::HyphenApostrophe);
}
// Runs of letters, digits and '\'' (apostrophes trimmed), lowercased, longer
// than three characters and not stop words.
std::vector<std::string> content_words(std::string_view text);
// The same runs holding at least one letter.
std::vector<std::string> lettered_words(std::string_view text);
bool is_vocabulary_term_line(std::string_view line);

enum class TimeStateKind { Current, Target, Earlier, Upcoming };
struct TimeStateMarker {
  std::string word;
  TimeStateKind kind;

  bool operator==(const TimeStateMarker&) const = default;
};
std::vector<TimeStateMarker> time_state_markers(std::span<const std::string> tokens);

// Matches a lowercase word against a reference's words.
using ReferenceWordTest = std::function<bool(std::span<const std::string>, std::string_view)>;
// Candidates of more than two characters that at most half the references
// hold (all of them when there are fewer than two references).
std::vector<std::string> distinctive_words(std::span<const std::string> candidates,
                                           std::span<const std::vector<std::string>> references,
                                           const ReferenceWordTest& reference_word_matches = {});

bool has_unmatched_capitalised_name(std::span<const std::string> question_words, std::span<const std::string> names,
                                    std::span<const std::vector<std::string>> word_lists);

// Texts with a capitalised name run word equal to the word, ignoring ASCII case.
std::size_t count_name_matches(std::span<const std::string_view> texts, std::string_view word);

using NumberPair = std::pair<std::uint64_t, std::uint64_t>;
std::optional<NumberPair> closest_number_pair(std::uint64_t number, std::span<const std::uint64_t> others);
std::optional<NumberPair> closest_number_pair(std::span<const std::uint64_t> first, std::span<const std::uint64_t> second);

// Some passage other than the answer's own (and, with `skip_outdated`, not
// one that says it is outdated) states a fact with one of the answer's
// labels and a value more than 2^-52 away.
bool facts_disagree(std::span<const NumericFact> answer_facts, std::span<const KeyedPassage> passages,
                    std::optional<std::size_t> answer_passage, bool skip_outdated);

struct EarlierQuestion {
  std::string text;
  std::vector<float> embedding;
};
// Takes the new question, then the earlier one.
using ContrastingRepeatTest = std::function<bool(std::string_view, std::string_view)>;
// (index into `earlier`, cosine similarity) for every earlier question with a
// similarity above 0, in history order; a contrasting repeat counts as 0.
std::vector<std::pair<std::size_t, double>> similar_earlier_questions(
    std::string_view question, std::span<const float> embedding, std::span<const EarlierQuestion> earlier,
    const ContrastingRepeatTest& is_contrasting_repeat);

}  // namespace bv::core_algo

#pragma once
// Name tests and name-phrase collectors (product, person, place and project
// names written with a capital or as hyphenated compounds such as
// "Atlas-2"), and the small word helpers with fixed rules that question
// detection, the answer checks and practice share. Words of a text are its
// white-space pieces; alphanumeric means Unicode Alphabetic or Numeric.
// Pure functions over borrowed text.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core-algo/text/instant_answer_records.hpp"

namespace bv::core_algo {

// Capitalised words that never count as names on their own (exact bytes).
inline constexpr std::array<std::string_view, 65> SENTENCE_OPENER_WORDS = {
    "The",     "A",        "An",       "I",        "It",      "Its",     "This",      "That",     "These",
    "Those",   "Each",     "Every",    "At",       "In",      "On",      "For",       "If",       "When",
    "Where",   "Who",      "What",     "Which",    "How",     "Why",     "My",        "Our",      "We",
    "He",      "She",      "His",      "Her",      "They",    "Their",   "And",       "Or",       "But",
    "Is",      "Are",      "Was",      "Were",     "Do",      "Does",    "Did",       "Can",      "Yes",
    "No",      "January",  "February", "March",    "April",   "May",     "June",      "July",     "August",
    "September", "October", "November", "December", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday",
    "Saturday", "Sunday"};

// A word with a letter, longer than one byte, that opens with an upper-case
// letter and is no sentence opener, or is a hyphenated compound of
// alphanumeric pieces.
bool is_name_like_word(std::string_view word);
// The lowercased pieces of the name-like words (possessives off), in text
// order with repeats; the first word counts only when hyphenated.
std::vector<std::string> capitalized_name_terms(std::string_view text);
// The distinct name phrases of the text in order of first occurrence: runs
// of name-like words, continued (never started) by numbers, closed by
// clause punctuation.
std::vector<std::string> name_runs(std::string_view text);
// (first name, last name) pairs of a text: every two neighbouring
// capitalised name words (is_capitalised_name_word over the white-space
// words with possessives off), in text order.
using NamePairs = std::vector<std::pair<std::string, std::string>>;
NamePairs full_name_pairs(std::string_view text);
// Some pair's first name is a whole word of the text and the text holds the
// two names joined by one space.
bool mentions_full_name(const NamePairs& pairs, std::string_view text);

// The text without its parenthesised parts. `depth` is the caller's bracket
// depth (start at 0); after an unmatched ')' it is negative and the text is
// dropped until a '(' brings it back to 0.
std::string strip_parenthesized(std::string_view text, int& depth);

// A year (1950 to 2100) or a capitalised month name followed by a year.
enum class YearMentionKind { None, Year, MonthYear };
struct YearMention {
  YearMentionKind kind = YearMentionKind::None;
  int month = 0;  // 1 to 12 for MonthYear
  int year = 0;

  bool operator==(const YearMention&) const = default;
};
YearMention parse_month_year(std::span<const std::string_view> words, std::size_t i);

// No word from position n on is exactly "or", "and" or "but".
bool no_conjunction_from(std::span<const std::string_view> words, std::size_t n);
// The position of the last word that is "what" or begins with "what'".
std::optional<std::size_t> last_what_word(std::span<const std::string_view> words);
// The first character of every non-empty word, joined.
std::string word_initials(std::span<const std::string_view> words);
// The alphanumeric characters and '_' of the text, in order.
std::string identifier_characters(std::string_view text);
// alphanumeric_words of the first text (when given), then of each text: one
// list per text.
std::vector<std::vector<std::string>> alphanumeric_words_per_text(std::optional<std::string_view> first,
                                                                  std::span<const std::string_view> texts);
// Inserts the light stem of every string of `a`, then of `b`.
void insert_light_stems(std::span<const std::string> a, std::span<const std::string> b,
                        std::unordered_set<std::string>& set);
// The target is the label of a passage of `first`, or of a passage of
// `second` past its first `skip` whose text holds one of the terms as a
// whole word.
bool matches_listed_or_term_passage(std::span<const InstantAnswerPassage> first,
                                    std::span<const InstantAnswerPassage> second, std::size_t skip,
                                    std::span<const std::string> terms, std::string_view target);
// A bullet line ("- " or "* " after leading white space) of `a`, then of `b`,
// holds the phrase (contains_whole_phrase).
bool bullet_line_contains_phrase(std::span<const std::string_view> a, std::span<const std::string_view> b,
                                 std::string_view phrase);
// A line is prose unless, after leading white space, it opens with '#',
// "- ", "* " or a list number ("1." / "12)", up to three digits).
bool is_prose_line(std::string_view line);
// A prose line of `a`, then of `b`, for which same_subject(line, subject)
// holds; the subject check supplies the test.
template <typename SameSubject>
bool prose_line_names_subject(std::span<const std::string_view> a, std::span<const std::string_view> b,
                              std::string_view subject, SameSubject&& same_subject) {
  for (auto lines : {a, b})
    for (std::string_view line : lines)
      if (is_prose_line(line) && same_subject(line, subject)) return true;
  return false;
}

}  // namespace bv::core_algo

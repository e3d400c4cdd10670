#pragma once
// The numbers a sentence states, read the way people write and say them
// (digits, spelled numbers, spoken years, durations, dates, ordinals) and
// normalised to short texts, so that "five minutes" and "300 seconds" state
// the same fact. Arithmetic is checked: a number or a duration that does not
// fit 64 bits states nothing. Pure functions.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core-algo/policy/live/word_reductions.hpp"

namespace bv::core_algo {

// Spelled number words and their values.
inline constexpr auto SPELLED_NUMBER_WORDS = std::to_array<std::pair<std::string_view, std::uint64_t>>({
    {"zero", 0},       {"one", 1},         {"two", 2},          {"three", 3},      {"four", 4},
    {"five", 5},       {"six", 6},         {"seven", 7},        {"eight", 8},      {"nine", 9},
    {"ten", 10},       {"eleven", 11},     {"twelve", 12},      {"thirteen", 13},  {"fourteen", 14},
    {"fifteen", 15},   {"sixteen", 16},    {"seventeen", 17},   {"eighteen", 18},  {"nineteen", 19},
    {"twenty", 20},    {"thirty", 30},     {"forty", 40},       {"fifty", 50},     {"sixty", 60},
    {"seventy", 70},   {"eighty", 80},     {"ninety", 90},      {"hundred", 100},  {"thousand", 1000},
});
static_assert(SPELLED_NUMBER_WORDS.size() == 30);
// Words after which "one" is a pronoun ("the one that failed").
inline constexpr auto ONE_PRONOUN_WORDS = std::to_array<std::string_view>(
    {"the", "any", "new", "old", "this", "that", "each", "same", "last", "next", "which", "every", "other", "first",
     "third", "second", "another", "no"});
static_assert(ONE_PRONOUN_WORDS.size() == 18);
// Unit abbreviations are written out by the shared UNIT_ABBREVIATIONS table.
// Time units and their length in seconds.
inline constexpr auto TIME_UNITS = std::to_array<std::pair<std::string_view, std::uint64_t>>(
    {{"second", 1}, {"minute", 60}, {"hour", 3600}, {"day", 86400}, {"week", 604800}});
static_assert(TIME_UNITS.size() == 5);
inline constexpr auto MONTHS = std::to_array<std::pair<std::string_view, std::uint64_t>>({
    {"january", 1}, {"february", 2}, {"march", 3},     {"april", 4},    {"may", 5},       {"june", 6},
    {"july", 7},    {"august", 8},   {"september", 9}, {"october", 10}, {"november", 11}, {"december", 12},
});
static_assert(MONTHS.size() == 12);
inline constexpr auto ORDINAL_WORDS = std::to_array<std::pair<std::string_view, std::uint64_t>>({
    {"first", 1},       {"second", 2},      {"third", 3},         {"fourth", 4},       {"fifth", 5},
    {"sixth", 6},       {"seventh", 7},     {"eighth", 8},        {"ninth", 9},        {"tenth", 10},
    {"eleventh", 11},   {"twelfth", 12},    {"thirteenth", 13},   {"fourteenth", 14},  {"fifteenth", 15},
    {"sixteenth", 16},  {"seventeenth", 17}, {"eighteenth", 18},  {"nineteenth", 19},  {"twentieth", 20},
    {"thirtieth", 30},
});
static_assert(ORDINAL_WORDS.size() == 21);
// Ordinal words that state a rank of their own ("the second step").
inline constexpr auto ORDINAL_MARKS = std::to_array<std::pair<std::string_view, std::string_view>>(
    {{"first", "1st"}, {"second", "2nd"}, {"third", "3rd"}, {"fourth", "4th"}, {"fifth", "5th"}});
static_assert(ORDINAL_MARKS.size() == 5);

// Decimal numbers without leading zeros ("42"), durations in seconds
// ("300s") and ordinal marks ("2nd").
using NumberFacts = std::set<std::string>;
NumberFacts number_facts(std::string_view text);

struct OrdinalPosition {
  std::uint64_t value = 0;
  std::size_t start = 0;
  bool operator==(const OrdinalPosition&) const = default;
};
// The ordinal or day number at token k ("21", "third", "twenty first" with
// its start one token earlier), or none.
std::optional<OrdinalPosition> ordinal_at(std::span<const std::string> tokens, std::size_t k);

}  // namespace bv::core_algo

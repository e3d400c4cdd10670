#pragma once
// Coverage tokens (the normalised content words by which answers, passages
// and checklists are compared) and the plain word splitters of the text
// checks. A letter or digit is a character with the Unicode Alphabetic
// property or of category Nd, Nl or No. Pure functions.
#include <array>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace bv::core_algo {

// Words that never become coverage tokens.
inline constexpr std::array<std::string_view, 98> COVERAGE_STOP_WORDS = {
    "the",   "this",  "that",  "these",   "those", "how",   "why",  "what",    "when",  "where", "who",   "which",
    "is",    "are",   "was",   "were",    "be",    "been",  "being", "a",      "an",    "it",    "its",   "if",
    "then",  "else",  "and",   "but",     "or",    "not",   "no",   "yes",     "we",    "you",   "they",  "he",
    "she",   "our",   "your",  "their",   "for",   "with",  "without", "on",   "in",    "of",    "to",    "as",
    "by",    "at",    "from",  "into",    "about", "has",   "have", "had",     "do",    "does",  "did",   "can",
    "could", "will",  "would", "should",  "may",   "might", "must", "also",    "so",    "than",  "there", "here",
    "all",   "any",   "each",  "some",    "such",  "very",  "just", "more",    "most",  "only",  "one",   "them",
    "his",   "her",   "i",     "me",      "my",    "us",    "out",  "up",      "over",  "under", "after", "before",
    "because", "while"};

// Whole lower-case words replaced before the stop-word test.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 31> NUMBER_AND_UNIT_WORDS = {{
    {"zero", "0"},     {"one", "1"},      {"two", "2"},       {"three", "3"},        {"four", "4"},
    {"five", "5"},     {"six", "6"},      {"seven", "7"},     {"eight", "8"},        {"nine", "9"},
    {"ten", "10"},     {"eleven", "11"},  {"twelve", "12"},   {"fifteen", "15"},     {"twenty", "20"},
    {"thirty", "30"},  {"forty", "40"},   {"fifty", "50"},    {"sixty", "60"},       {"hundred", "100"},
    {"thousand", "1000"}, {"min", "minute"}, {"mins", "minute"}, {"sec", "second"},  {"secs", "second"},
    {"hr", "hour"},    {"hrs", "hour"},   {"ms", "millisecond"}, {"mb", "megabyte"}, {"gb", "gigabyte"},
    {"kb", "kilobyte"},
}};

using WordSet = std::unordered_set<std::string>;

// The coverage tokens of a text, in text order with duplicates: runs of
// letters and digits, lowercased, number and unit words mapped, stop words
// and short non-numeric words dropped, light suffix stemming by length.
std::vector<std::string> coverage_tokens(std::string_view text);
WordSet coverage_token_set(std::string_view text);
// The coverage tokens that occur exactly once in the text, in text order.
std::vector<std::string> once_only_tokens(std::string_view text);
// Every non-empty piece of the lowercased text between non-letter-or-digit
// characters; nothing removed, mapped or stemmed.
WordSet lowercase_word_set(std::string_view text);

// Word splitters; each returns the non-empty pieces in text order.
// Split at everything but letters, digits, ' and U+2019; case unchanged.
std::vector<std::string> words_keep_apostrophes(std::string_view text);
// Split at everything but letters and digits; case unchanged.
std::vector<std::string> words_letters_digits(std::string_view text);
// Split at white space and ! , . : ; ? ; lowercased.
std::vector<std::string> split_on_space_and_punctuation(std::string_view text);
// Split at everything but letters and digits; full lowercase mapping.
std::vector<std::string> alphanumeric_words(std::string_view text);
// Split at " \u203A " (space, single right angle quote, space); parts trimmed.
std::vector<std::string> heading_path_parts(std::string_view text);
// The initialisms of a text: white-space words trimmed to letters and
// digits that are 2 to 5 ASCII capitals, lowercased.
std::vector<std::string> lowercase_pattern_pieces(std::string_view text);

}  // namespace bv::core_algo

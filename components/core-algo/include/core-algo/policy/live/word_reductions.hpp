#pragma once
// Reductions of word lists that the live question policy compares questions by.
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace bv::core_algo {

inline constexpr std::array<std::string_view, 74> TERM_STOP_WORDS = {
    "a",       "an",      "the",      "of",    "in",    "on",           "at",         "to",           "for",
    "and",     "or",      "is",       "are",   "was",   "were",         "do",         "does",         "did",
    "you",     "i",       "it",       "that",  "this",  "would",        "how",        "what",         "with",
    "be",      "we",      "our",      "your",  "so",    "sorry",        "mean",       "meant",        "should",
    "say",     "said",    "specifically", "particular", "particularly", "by",   "way", "just",        "only",
    "not",     "one",     "ones",     "thinking", "asking", "about",    "of",         "course",       "i'm",
    "we're",   "if",      "when",     "there", "their", "them",         "they",       "my",           "me",
    "can",     "could",   "oh",       "well",  "um",    "uh",           "yeah",       "actually",     "have",
    "has",     "had"};

// Every trailing "'s" removed, repeatedly.
std::string strip_possessive(std::string term);
// Possessive trimmed, stop words dropped, trailing "s" removed from terms of
// four bytes or more. No case folding.
std::vector<std::string> collect_non_stopword_terms(std::vector<std::string> terms);
std::vector<std::string> strip_possessive_terms(std::vector<std::string> terms);
// Content terms of a text: its lower-case words reduced as above.
std::vector<std::string> content_terms(std::string_view text);

}  // namespace bv::core_algo

#pragma once
// Reductions of word lists: each takes its list by value and returns the
// kept (or rewritten) elements in input order. Word lists are scanned in
// their order and compared byte for byte with whole elements (no case
// folding, no trimming). Pure functions; only keep_new_query_terms writes
// to a set its caller owns.
#include <array>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core-algo/text/sentences.hpp"
#include "core-algo/words/word_filters.hpp"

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

inline constexpr std::array<std::string_view, 35> PASSAGE_STOP_WORDS = {
    "what",  "which", "when",  "where", "does",  "have",  "with", "that",  "this",  "there",   "their", "they",
    "from",  "about", "many",  "much",  "long",  "often", "exact", "exactly", "were", "will",  "would", "could",
    "should", "into", "than",  "them",  "then",  "your",  "mine", "only",  "also",  "some",    "every"};

inline constexpr std::array<std::string_view, 76> QUERY_STOP_WORDS = {
    "a",     "about", "after", "an",    "and",   "any",    "are",   "as",      "at",    "be",     "before", "by",
    "can",   "current", "did", "do",    "doc",   "does",   "each",  "ever",    "exact", "exactly", "for",   "from",
    "get",   "has",   "have",  "how",   "i",     "if",     "in",    "is",      "it",    "its",    "many",   "me",
    "much",  "my",    "of",    "often", "on",    "or",     "our",   "per",     "set",   "should", "so",     "that",
    "the",   "their", "them",  "then",  "there", "these",  "this",  "to",      "today", "up",     "us",     "use",
    "uses",  "was",   "we",    "were",  "what",  "when",   "where", "which",   "who",   "whom",   "why",    "will",
    "with",  "would", "you",   "your"};

// The 33 question and function words ("how", "what", ..., "with", "from").
inline constexpr const auto& QUESTION_FUNCTION_WORDS = SENTENCE_STOP_WORDS;

inline constexpr std::array<std::string_view, 15> NEGATION_PIECES = {
    "not", "never", "avoid", "avoiding", "skip", "skipping", "cannot", "t",
    "don", "doesn", "didn",  "isn",      "aren", "wouldn",   "shouldn"};

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 10> UNIT_ABBREVIATIONS = {{
    {"min", "minute"},
    {"mins", "minute"},
    {"sec", "second"},
    {"secs", "second"},
    {"hr", "hour"},
    {"hrs", "hour"},
    {"ms", "millisecond"},
    {"mb", "megabyte"},
    {"gb", "gigabyte"},
    {"kb", "kilobyte"},
}};

// Every trailing "'s" removed, repeatedly.
std::string strip_possessive(std::string term);
// Possessive trimmed, stop words dropped, trailing "s" removed from terms of
// four bytes or more.
std::vector<std::string> collect_non_stopword_terms(std::vector<std::string> terms);
std::vector<std::string> strip_possessive_terms(std::vector<std::string> terms);
// Content terms of a text: its lower-case words reduced as above.
std::vector<std::string> content_terms(std::string_view text);

// Drops passage stop words and terms that more than half of the word lists
// match (same first five characters, or one edit apart).
std::vector<std::string> keep_distinctive_passage_terms(std::vector<std::string> terms,
                                                        std::span<const std::vector<std::string>> word_lists);
// Drops terms shorter than two characters, query stop words and terms
// already in `seen`; the terms that pass the first two tests enter `seen`.
std::vector<std::string> keep_new_query_terms(std::vector<std::string> terms, std::unordered_set<std::string>& seen);
// Drops words shorter than three characters and question function words.
std::vector<std::string> keep_question_content_words(std::vector<std::string> words);
std::vector<std::string> drop_negation_pieces(std::vector<std::string> words);
// "ms" becomes "millisecond" and so on; other words stay.
std::vector<std::string> expand_unit_abbreviations(std::vector<std::string> words);
// Drops terms that more than half of the texts hold as a whole word,
// ignoring case.
std::vector<std::string> drop_common_terms(std::vector<std::string> terms, std::span<const std::string_view> item_texts);
// Keeps a clause that carries something beyond the query terms: a number
// outside them (unless the clause is all capitals), or no query term at all.
std::vector<std::string> keep_informative_clauses(std::vector<std::string> clauses,
                                                  std::span<const std::string> query_terms);
// Drops terms equal to a member of the set or a near form of one (prefix of
// three bytes or more, at most three bytes longer).
std::vector<std::string> drop_near_set_terms(std::vector<std::string> terms, const std::set<std::string>& words);
// Drops headings and title-like lines and lines of two coverage tokens or
// fewer.
std::vector<std::string> keep_prose_lines(std::vector<std::string> lines);
// The texts of the spans, without those with no letter or digit and bare
// list markers such as "3." and "2)".
std::vector<std::string> sentence_span_texts(std::vector<SentenceSpan> spans);

}  // namespace bv::core_algo

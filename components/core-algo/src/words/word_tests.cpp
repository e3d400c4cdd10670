#include "core-algo/words/word_tests.hpp"

#include <array>

#include "core-algo/text/trims.hpp"
#include "core-algo/text/unicode.hpp"
#include "word_helpers.hpp"

namespace bv::core_algo {

using namespace words_detail;

namespace {

bool is_word_char(char32_t c) { return is_letter_or_digit(c) || c == U'-'; }

constexpr std::array<std::string_view, 55> kContentStopWords = {
    "a",    "about", "after", "an",   "and",  "any",    "are",  "at",    "be",    "before", "by",
    "can",  "could", "did",   "do",   "does", "for",    "from", "has",   "have",  "how",    "i",
    "if",   "in",    "into",  "is",   "it",   "its",    "me",   "my",    "not",   "of",     "on",
    "or",   "our",   "should", "that", "the", "this",   "to",   "us",    "was",   "we",     "were",
    "what", "when",  "where", "which", "who", "why",    "will", "with",  "would", "you",    "your"};

}  // namespace

std::string light_stem(std::string_view w) {
  if (utf8_char_count(w) <= 4) return std::string(w);
  if (ends_with(w, "ing")) return std::string(w.substr(0, w.size() - 3));
  if (ends_with(w, "ed") || ends_with(w, "es")) return std::string(w.substr(0, w.size() - 2));
  if (ends_with(w, "s")) return std::string(w.substr(0, w.size() - 1));
  return std::string(w);
}

bool has_word_token(std::string_view text, std::string_view word) {
  bool found = false;
  for_each_piece(text, detail::not_letter_or_digit, [&](std::string_view p) { found = found || p == word; });
  return found;
}

bool shares_token_with_terms(std::span<const std::string> terms, std::string_view clause) {
  if (terms.empty()) return false;
  bool found = false;
  for_each_nonempty_piece(clause, [](char32_t c) { return !is_word_char(c); }, [&](std::string_view p) {
    if (found) return;
    std::string lower = to_lowercase(p);
    for (const std::string& t : terms) found = found || t == lower;
  });
  return found;
}

WordSet content_word_set(std::string_view text) {
  WordSet out;
  for_each_nonempty_piece(text, detail::not_letter_or_digit, [&](std::string_view p) {
    std::string w = to_lowercase(p);
    if (w.size() < 2 || in_table(kContentStopWords, w)) return;
    if (w.size() >= 4 && w.back() == 's') w.pop_back();
    out.insert(std::move(w));
  });
  return out;
}

std::size_t shared_content_word_count(const WordSet& words, std::string_view text) {
  std::size_t n = 0;
  for (const std::string& w : content_word_set(text)) n += words.contains(w) ? 1 : 0;
  return n;
}

std::optional<SubjectCandidate> subject_candidate_of_word(std::size_t position, std::string_view word) {
  std::string_view w = trim_to_alnum(word);
  if (w.size() >= 2 && ends_with(w, "'s")) {
    w.remove_suffix(2);
  } else if (w.size() >= 4 && ends_with(w, "\xE2\x80\x99s")) {
    w.remove_suffix(4);
  }
  if (has_char(w, is_ascii_digit) && has_char(w, is_alphabetic)) return SubjectCandidate{std::string(w), true};
  if (position == 0 || w == "I" || !has_chars(w, 2)) return std::nullopt;
  if (is_upper_case_letter(first_char(w))) return SubjectCandidate{std::string(w), false};
  return std::nullopt;
}

}  // namespace bv::core_algo

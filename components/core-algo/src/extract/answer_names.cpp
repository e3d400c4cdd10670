#include "core-algo/extract/answer_names.hpp"

#include <algorithm>
#include <unordered_set>

#include "core-algo/text/unicode.hpp"
#include "extract/answer_words.hpp"
#include "text/pieces.hpp"

namespace bv::core_algo {

namespace {

using answer_words::lowercase_hyphen_words;

std::vector<std::string> filter_against_question(std::vector<std::string> phrases,
                                                 const std::unordered_set<std::string>& question_words) {
  std::erase_if(phrases, [&](const std::string& phrase) {
    if (has_no_lowercase_letters(phrase)) return true;
    bool repeats = false, new_number = false;
    for (const std::string& w : lowercase_hyphen_words(phrase)) {
      if (question_words.contains(w)) {
        repeats = true;
      } else if (detail::has_ascii_digit(w)) {
        new_number = true;
      }
    }
    return repeats && !new_number;
  });
  return phrases;
}

// Pieces between ',' and ';', each cut again at " and "; blank ones dropped.
std::vector<std::string_view> clauses_of(std::string_view text) {
  std::vector<std::string_view> clauses;
  std::size_t from = 0;
  while (from <= text.size()) {
    std::size_t cut = text.find_first_of(",;", from);
    std::string_view piece = text.substr(from, cut == std::string_view::npos ? std::string_view::npos : cut - from);
    std::size_t p = 0;
    while (true) {
      std::size_t a = piece.find(" and ", p);
      std::string_view part = piece.substr(p, a == std::string_view::npos ? std::string_view::npos : a - p);
      if (!is_blank(part)) clauses.push_back(part);
      if (a == std::string_view::npos) break;
      p = a + 5;
    }
    if (cut == std::string_view::npos) break;
    from = cut + 1;
  }
  return clauses;
}

}  // namespace

bool has_no_lowercase_letters(std::string_view text) {
  bool ok = true;
  for_each_char(text, [&](char32_t c, std::size_t, std::size_t) {
    if (is_alphabetic(c) && !is_uppercase(c)) ok = false;
  });
  return ok;
}

std::vector<std::string> answer_name_phrases(std::string_view text, std::string_view question) {
  const std::vector<std::string> names = question_name_words(question);
  const std::vector<std::string> qw = lowercase_hyphen_words(question);
  const std::unordered_set<std::string> question_words(qw.begin(), qw.end());
  int depth = 0;
  const std::string outside = strip_parenthesized(text, depth);
  const std::vector<std::string_view> clauses = clauses_of(outside);
  if (clauses.size() >= 2) {
    bool all_rich = true;
    std::size_t mentioning = 0;
    std::string_view chosen;
    for (std::string_view clause : clauses) {
      if (name_phrases(clause).size() < 2) all_rich = false;
      std::vector<std::string> words = lowercase_hyphen_words(clause);
      bool mentions = std::any_of(words.begin(), words.end(), [&](const std::string& w) {
        return std::find(names.begin(), names.end(), w) != names.end();
      });
      if (mentions) {
        ++mentioning;
        chosen = clause;
      }
    }
    if (all_rich && mentioning == 1) {
      auto kept = filter_against_question(name_phrases(chosen), question_words);
      if (!kept.empty()) return kept;
    }
  }
  return filter_against_question(name_phrases(text), question_words);
}

}  // namespace bv::core_algo

#include "core-algo/policy/live/word_reductions.hpp"

#include <algorithm>

#include "core-algo/extract/answer_check_words.hpp"

namespace bv::core_algo {

std::string strip_possessive(std::string term) {
  while (term.ends_with("'s")) term.resize(term.size() - 2);
  return term;
}

std::vector<std::string> collect_non_stopword_terms(std::vector<std::string> terms) {
  std::vector<std::string> out;
  out.reserve(terms.size());
  for (auto& t : terms) {
    std::string term = strip_possessive(std::move(t));
    if (std::find(TERM_STOP_WORDS.begin(), TERM_STOP_WORDS.end(), term) != TERM_STOP_WORDS.end()) continue;
    if (term.size() >= 4) {
      while (!term.empty() && term.back() == 's') term.pop_back();
    }
    out.push_back(std::move(term));
  }
  return out;
}

std::vector<std::string> strip_possessive_terms(std::vector<std::string> terms) {
  for (auto& t : terms) t = strip_possessive(std::move(t));
  return terms;
}

std::vector<std::string> content_terms(std::string_view text) {
  return collect_non_stopword_terms(collect_lower_words(text));
}

}  // namespace bv::core_algo

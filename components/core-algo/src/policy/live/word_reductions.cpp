#include "core-algo/policy/live/word_reductions.hpp"

#include <algorithm>

#include "core-algo/extract/answer_check_words.hpp"
#include "core-algo/extract/answer_contrast.hpp"
#include "core-algo/extract/answer_names.hpp"
#include "core-algo/instant/preference_rules.hpp"
#include "core-algo/policy/detection/word_tables.hpp"
#include "core-algo/text/coverage.hpp"
#include "core-algo/text/unicode.hpp"
#include "core-algo/text/word_lists.hpp"
#include "extract/answer_words.hpp"
#include "text/pieces.hpp"

namespace bv::core_algo {
namespace {

using detection::in_table;

// Keeps the elements `keep` accepts, in order, moving them.
template <class T, class Keep>
std::vector<T> keep_if(std::vector<T> items, Keep keep) {
  std::erase_if(items, [&](const T& item) { return !keep(item); });
  return items;
}

// More than half of `n`, compared in integers.
bool more_than_half(std::size_t count, std::size_t n) { return 2 * count > n; }

using detail::has_ascii_digit;

}  // namespace

std::string strip_possessive(std::string term) {
  while (term.ends_with("'s")) term.resize(term.size() - 2);
  return term;
}

std::vector<std::string> collect_non_stopword_terms(std::vector<std::string> terms) {
  std::vector<std::string> out;
  out.reserve(terms.size());
  for (auto& t : terms) {
    std::string term = strip_possessive(std::move(t));
    if (in_table(TERM_STOP_WORDS, term)) continue;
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

std::vector<std::string> keep_distinctive_passage_terms(std::vector<std::string> terms,
                                                        std::span<const std::vector<std::string>> word_lists) {
  return keep_if(std::move(terms), [&](const std::string& term) {
    if (in_table(PASSAGE_STOP_WORDS, term)) return false;
    const auto c = std::count_if(word_lists.begin(), word_lists.end(),
                                 [&](const std::vector<std::string>& list) { return fuzzy_word_match(list, term); });
    return !more_than_half(static_cast<std::size_t>(c), word_lists.size());
  });
}

std::vector<std::string> keep_new_query_terms(std::vector<std::string> terms, std::unordered_set<std::string>& seen) {
  return keep_if(std::move(terms), [&](const std::string& term) {
    if (utf8_char_count(term) < 2 || in_table(QUERY_STOP_WORDS, term)) return false;
    return seen.insert(term).second;
  });
}

std::vector<std::string> keep_question_content_words(std::vector<std::string> words) {
  return keep_if(std::move(words), [](const std::string& w) {
    return utf8_char_count(w) >= 3 && !in_table(QUESTION_FUNCTION_WORDS, w);
  });
}

std::vector<std::string> drop_negation_pieces(std::vector<std::string> words) {
  return keep_if(std::move(words), [](const std::string& w) { return !in_table(NEGATION_PIECES, w); });
}

std::vector<std::string> expand_unit_abbreviations(std::vector<std::string> words) {
  for (std::string& w : words) {
    const auto* row = std::find_if(UNIT_ABBREVIATIONS.begin(), UNIT_ABBREVIATIONS.end(),
                                   [&](const auto& r) { return r.first == w; });
    if (row != UNIT_ABBREVIATIONS.end()) w = std::string(row->second);
  }
  return words;
}

std::vector<std::string> drop_common_terms(std::vector<std::string> terms, std::span<const std::string_view> item_texts) {
  return keep_if(std::move(terms), [&](const std::string& term) {
    const auto c = std::count_if(item_texts.begin(), item_texts.end(),
                                 [&](std::string_view text) { return contains_word_ci(text, term); });
    return !more_than_half(static_cast<std::size_t>(c), item_texts.size());
  });
}

std::vector<std::string> keep_informative_clauses(std::vector<std::string> clauses,
                                                  std::span<const std::string> query_terms) {
  auto is_query_term = [&](const std::string& w) {
    return std::find(query_terms.begin(), query_terms.end(), w) != query_terms.end();
  };
  return keep_if(std::move(clauses), [&](const std::string& clause) {
    const std::vector<std::string> words = answer_words::lowercase_hyphen_words(clause);
    const bool number = std::any_of(words.begin(), words.end(),
                                    [&](const std::string& w) { return !is_query_term(w) && has_ascii_digit(w); });
    const bool no_lower = has_no_lowercase_letters(clause);
    if (number || no_lower) return !no_lower;
    return words.empty() || query_terms.empty() || std::none_of(words.begin(), words.end(), is_query_term);
  });
}

std::vector<std::string> drop_near_set_terms(std::vector<std::string> terms, const std::set<std::string>& words) {
  auto near = [](std::string_view a, std::string_view b) {
    if (a == b) return true;
    if (a.size() > b.size()) std::swap(a, b);
    return a.size() >= 3 && b.starts_with(a) && b.size() - a.size() <= 3;
  };
  return keep_if(std::move(terms), [&](const std::string& term) {
    return std::none_of(words.begin(), words.end(), [&](const std::string& w) { return near(term, w); });
  });
}

std::vector<std::string> keep_prose_lines(std::vector<std::string> lines) {
  return keep_if(std::move(lines), [](const std::string& line) {
    if (is_markdown_heading(line) || is_title_like_line(line)) return false;
    return coverage_tokens(line).size() > 2;
  });
}

std::vector<std::string> sentence_span_texts(std::vector<SentenceSpan> spans) {
  return content_sentence_texts(std::move(spans));
}

}  // namespace bv::core_algo

#include "core-algo/words/word_filters.hpp"

#include <algorithm>

#include "core-algo/text/trims.hpp"
#include "core-algo/text/unicode.hpp"
#include "core-algo/words/word_utilities.hpp"
#include "word_helpers.hpp"

namespace bv::core_algo {

using namespace words_detail;

namespace {

constexpr std::array<std::string_view, 11> kConnectorWords = {
    "so", "and", "but", "then", "that", "after", "later", "first", "finally", "afterwards", "eventually"};
constexpr std::array<std::string_view, 3> kExcludedTopicWords = {"failover", "leaderboard", "leaderboards"};

bool is_question_content_word(const std::string& w) {
  return has_chars(w, 3) && !in_table(SENTENCE_STOP_WORDS, w);
}

template <typename Keep>
WordRefs refs_where(std::span<const std::string> words, Keep keep) {
  WordRefs out;
  for (const std::string& w : words)
    if (keep(w)) out.push_back(&w);
  return out;
}

template <typename Keep>
std::vector<std::string_view> views_where(std::span<const std::string_view> words, Keep keep) {
  std::vector<std::string_view> out;
  for (std::string_view w : words)
    if (keep(w)) out.push_back(w);
  return out;
}

}  // namespace

WordRefs question_content_words(std::span<const std::string> words) {
  return refs_where(words, is_question_content_word);
}

WordRefs question_content_words_of_set(const WordSet& words) {
  WordRefs out;
  for (const std::string& w : words)
    if (is_question_content_word(w)) out.push_back(&w);
  return out;
}

WordRefs skip_leading_connectors(std::span<const std::string> words) {
  std::size_t i = 0;
  while (i < words.size() && in_table(kConnectorWords, words[i])) ++i;
  return refs_where(words.subspan(i), [](const std::string&) { return true; });
}

std::vector<std::string_view> take_until_condition_word(std::span<const std::string_view> words) {
  auto stop = std::find_if(words.begin(), words.end(), [](std::string_view w) { return w == "if" || w == "or"; });
  return {words.begin(), stop};
}

WordRefs first_non_filler_words(std::span<const std::string> words, std::size_t n) {
  WordRefs out;
  for (const std::string& w : words) {
    if (out.size() >= n) break;
    if (is_not_filler_word(w)) out.push_back(&w);
  }
  return out;
}

WordRefs drop_count_words(std::span<const std::string> words) {
  return refs_where(words, [](const std::string& w) { return is_not_count_word(w); });
}

std::vector<std::string_view> drop_excluded_topic_words(std::span<const std::string_view> words) {
  return views_where(words, [](std::string_view w) { return !in_table(kExcludedTopicWords, w); });
}

std::vector<std::string_view> drop_stutters(std::span<const std::string_view> compared,
                                            std::span<const std::string_view> raw, std::size_t begin,
                                            std::size_t end) {
  std::vector<std::string_view> out;
  for (std::size_t k = begin; k < end; ++k) {
    std::string_view w = compared[k];
    std::string_view n = k + 1 < compared.size() ? compared[k + 1] : std::string_view{};
    bool single_letter_word = w == "a" || w == "i";
    if (w.size() < n.size() && starts_with(n, w) && !single_letter_word) continue;
    if (w == n) continue;
    out.push_back(raw[k]);
  }
  return out;
}

WordRefs shared_words(std::span<const std::string> first, std::span<const std::string> second) {
  return refs_where(first, [&](const std::string& w) { return std::find(second.begin(), second.end(), w) != second.end(); });
}

WordRefs shared_words(std::span<const std::string> first, std::span<const std::string* const> second) {
  return refs_where(first, [&](const std::string& w) {
    return std::any_of(second.begin(), second.end(), [&](const std::string* s) { return *s == w; });
  });
}

WordRefs words_not_in(std::span<const std::string> first, std::span<const std::string> second) {
  return refs_where(first, [&](const std::string& w) { return std::find(second.begin(), second.end(), w) == second.end(); });
}

std::vector<std::string_view> clauses_with_terms(std::span<const std::string_view> clauses,
                                                 std::span<const std::string> terms) {
  return views_where(clauses, [&](std::string_view c) { return shares_token_with_terms(terms, c); });
}

std::vector<std::string_view> collect_filtered_strings(
    std::span<const std::pair<std::string_view, std::string_view>> pairs, std::string_view word) {
  std::vector<std::string_view> out;
  for (const auto& [first, second] : pairs)
    if (has_word_token(second, word)) out.push_back(first);
  return out;
}

std::vector<std::string_view> strings_with_overlap(std::span<const std::string_view> texts, const WordSet& words,
                                                   std::size_t target) {
  return views_where(texts, [&](std::string_view t) { return shared_content_word_count(words, t) == target; });
}

std::vector<SubjectCandidate> collect_subject_candidates(std::string_view text) {
  std::vector<SubjectCandidate> out;
  std::size_t position = 0;
  for_each_white_space_word(text, [&](std::string_view w) {
    if (auto c = subject_candidate_of_word(position++, w)) out.push_back(std::move(*c));
  });
  return out;
}

}  // namespace bv::core_algo

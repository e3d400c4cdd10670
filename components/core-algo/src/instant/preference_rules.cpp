#include "core-algo/instant/preference_rules.hpp"

#include <algorithm>

#include "core-algo/policy/live/word_reductions.hpp"
#include "core-algo/extract/code_passage.hpp"
#include "core-algo/text/patterns.hpp"
#include "core-algo/text/regex.hpp"
#include "core-algo/text/unicode.hpp"
#include "core-algo/text/word_iterators.hpp"
#include "core-algo/text/word_lists.hpp"
#include "core-algo/words/word_tests.hpp"

namespace bv::core_algo {

namespace {

constexpr double kScoreSlack = 0.05;

std::u32string code_points(std::string_view s) {
  std::u32string out;
  for_each_char(s, [&](char32_t cp, std::size_t, std::size_t) { out.push_back(cp); });
  return out;
}

std::size_t edit_distance(const std::u32string& a, const std::u32string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

bool fuzzy_equal(const std::u32string& word, const std::u32string& term) {
  if (word.size() < 5 || term.size() < 5) {
    if (word == term) return true;
  } else if (word.compare(0, 5, term, 0, 5) == 0) {
    return true;
  }
  if (word.size() < 5 || term.size() < 5) return false;
  std::size_t diff = word.size() > term.size() ? word.size() - term.size() : term.size() - word.size();
  return diff <= 1 && edit_distance(word, term) < 2;
}

bool label_states(std::span<const InstantAnswerPassage> passages, std::string_view label, bool (*test)(std::string_view)) {
  return std::any_of(passages.begin(), passages.end(),
                     [&](const InstantAnswerPassage& p) { return p.label == label && test(p.text); });
}

}  // namespace

bool fuzzy_word_match(std::span<const std::string> words, std::string_view term) {
  const std::u32string t = code_points(term);
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return fuzzy_equal(code_points(w), t); });
}

std::vector<std::string> words_matching_terms(std::span<const std::string> words, std::span<const std::string> pieces) {
  std::vector<std::string> out;
  for (const std::string& w : words) {
    if (fuzzy_word_match(pieces, w)) out.push_back(w);
  }
  return out;
}

std::vector<std::string_view> candidate_matched_terms(std::span<const CandidateSentence> candidates,
                                                      std::span<const std::string> terms, std::size_t index) {
  std::vector<std::string> pieces = collect_trimmed_split_pieces(candidates[index].text);
  std::vector<std::string_view> out;
  for (const std::string& t : terms) {
    if (fuzzy_word_match(pieces, t)) out.push_back(t);
  }
  return out;
}

std::optional<std::size_t> prefer_top_passage(std::span<const InstantAnswerPassage> passages,
                                              std::string_view question,
                                              std::span<const CandidateSentence> candidates,
                                              std::span<const double> scores, std::span<const std::size_t> order) {
  if (passages.empty() || order.empty()) return std::nullopt;
  const CandidateSentence& best = candidates[order[0]];
  const InstantAnswerPassage& top = passages[0];
  if (best.label == top.label || states_outdated(top.text) || is_code_file_path(top.path)) return std::nullopt;
  auto from_top = std::find_if(order.begin(), order.end(), [&](std::size_t c) { return candidates[c].label == top.label; });
  if (from_top == order.end()) return std::nullopt;
  if (scores[order[0]] - scores[*from_top] > kScoreSlack) return std::nullopt;
  const std::vector<std::string> best_words = collect_trimmed_split_pieces(best.text);
  const std::vector<std::string> top_words = collect_trimmed_split_pieces(top.text);
  for (const std::string& w : collect_trimmed_split_pieces(question)) {
    if (fuzzy_word_match(best_words, w) && !fuzzy_word_match(top_words, w)) return std::nullopt;
  }
  return static_cast<std::size_t>(from_top - order.begin());
}

std::optional<std::size_t> prefer_richer_sibling(std::span<const InstantAnswerPassage> passages,
                                                 std::string_view question,
                                                 std::span<const CandidateSentence> candidates,
                                                 std::span<const double> scores, std::span<const std::size_t> order) {
  if (order.empty()) return std::nullopt;
  const std::size_t best = order[0];
  const std::string& label = candidates[best].label;
  for (const InstantAnswerPassage& p : passages) {
    if (p.label == label && (is_code_file_path(p.path) || states_outdated(p.text))) return std::nullopt;
  }
  const std::vector<std::vector<std::string>> passage_words = trimmed_pieces_per_passage(passages);
  const std::vector<std::string> terms =
      keep_distinctive_passage_terms(collect_trimmed_split_pieces(question), passage_words);
  const std::vector<std::string_view> best_terms = candidate_matched_terms(candidates, terms, best);
  if (best_terms.empty()) return std::nullopt;
  for (std::size_t pos = 1; pos < order.size(); ++pos) {
    const std::size_t c = order[pos];
    if (candidates[c].label != label || scores[best] - scores[c] > kScoreSlack) continue;
    const std::vector<std::string_view> own = candidate_matched_terms(candidates, terms, c);
    if (own.size() <= best_terms.size()) continue;
    bool covers = std::all_of(best_terms.begin(), best_terms.end(), [&](std::string_view t) {
      return std::find(own.begin(), own.end(), t) != own.end();
    });
    if (covers) return pos;
  }
  return std::nullopt;
}

bool asks_about_past(std::string_view question) { return past_reference_pattern().is_match(to_lowercase(question)); }

std::optional<std::size_t> older_version_check(std::span<const InstantAnswerPassage> passages,
                                               std::string_view question, std::span<const std::string_view> labels) {
  auto first_position = [&](bool want_outdated) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (label_states(passages, labels[i], states_outdated) == want_outdated) return i;
    }
    return std::nullopt;
  };
  if (earlier_version_pattern().is_match(to_lowercase(question))) {
    if (labels.empty() || passages.empty()) return std::nullopt;
    if (!label_states(passages, labels[0], states_supersession)) return std::nullopt;
    return first_position(true);
  }
  if (asks_about_past(question)) return std::nullopt;
  bool any_supersession = std::any_of(passages.begin(), passages.end(),
                                      [](const InstantAnswerPassage& p) { return states_supersession(p.text); });
  if (!any_supersession || labels.empty() || !label_states(passages, labels[0], states_outdated)) return std::nullopt;
  return first_position(false);
}

std::optional<std::size_t> is_older_version(std::span<const InstantAnswerPassage> passages, std::size_t passage_count,
                                            std::string_view question, std::size_t answer_index) {
  const std::size_t count = std::min(passage_count, passages.size());
  if (answer_index >= count || asks_about_past(question) || !states_supersession(passages[answer_index].text)) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < std::min<std::size_t>(3, count); ++i) {
    if (passages[i].path != passages[answer_index].path && states_outdated(passages[i].text)) return i;
  }
  return std::nullopt;
}

std::optional<std::pair<WordSet, WordSet>> comparison_sides(std::string_view question) {
  for (const Regex& pattern : comparison_question_patterns()) {
    std::optional<Captures> m = pattern.captures(question);
    if (!m) continue;
    WordSet first = content_word_set(m->group(1).value_or(""));
    WordSet second = content_word_set(m->group(2).value_or(""));
    if (first.empty() || second.empty()) return std::nullopt;
    for (const std::string& w : first) {
      if (second.contains(w)) return std::nullopt;
    }
    return std::pair{std::move(first), std::move(second)};
  }
  return std::nullopt;
}

}  // namespace bv::core_algo

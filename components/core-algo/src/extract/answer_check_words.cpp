#include "core-algo/extract/answer_check_words.hpp"
#include "core-algo/words/text_tests.hpp"

#include <algorithm>
#include <cmath>

#include "core-algo/checks/statement_freshness.hpp"
#include "core-algo/text/unicode.hpp"
#include "core-algo/words/record_steps.hpp"
#include "core-algo/words/subject_phrases.hpp"
#include "extract/answer_words.hpp"

namespace bv::core_algo {

namespace {

// Runs of letters, digits and ASCII apostrophes, apostrophes trimmed from
// both ends, lowercased; empty results dropped.
std::vector<std::string> apostrophe_runs(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  bool in_run = false;
  auto flush = [&](std::size_t end) {
    std::string_view run = text.substr(start, end - start);
    while (!run.empty() && run.front() == '\'') run.remove_prefix(1);
    while (!run.empty() && run.back() == '\'') run.remove_suffix(1);
    if (!run.empty()) out.push_back(to_lowercase(run));
  };
  for_each_char(text, [&](char32_t c, std::size_t at, std::size_t) {
    bool inside = c == U'\'' || is_letter_or_digit(c);
    if (inside && !in_run) start = at;
    if (!inside && in_run) flush(at);
    in_run = inside;
  });
  if (in_run) flush(text.size());
  return out;
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view w) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

std::optional<TimeStateKind> state_kind(std::string_view t) {
  if (t == "current" || t == "currently" || t == "present") return TimeStateKind::Current;
  if (t == "target" || t == "desired" || t == "expected") return TimeStateKind::Target;
  if (t == "prior" || t == "former" || t == "previous") return TimeStateKind::Earlier;
  if (t == "upcoming" || t == "next") return TimeStateKind::Upcoming;
  return std::nullopt;
}

// Whether (a, b) beats the best pair so far.
void consider_pair(std::uint64_t a, std::uint64_t b, std::optional<NumberPair>& best) {
  if (a == b) return;
  std::uint64_t diff = a > b ? a - b : b - a;
  if (diff > 2) return;
  if (!best) {
    best = NumberPair{a, b};
    return;
  }
  std::uint64_t best_diff = best->first > best->second ? best->first - best->second : best->second - best->first;
  std::uint64_t low = std::min(a, b), best_low = std::min(best->first, best->second);
  if (diff < best_diff || (diff == best_diff && low < best_low)) best = NumberPair{a, b};
}

}  // namespace

std::vector<std::string> content_words(std::string_view text) {
  std::vector<std::string> out = apostrophe_runs(text);
  std::erase_if(out, [](const std::string& w) { return utf8_char_count(w) <= 3 || listed(CONTENT_STOPWORDS, w); });
  return out;
}

std::vector<std::string> lettered_words(std::string_view text) {
  std::vector<std::string> out = apostrophe_runs(text);
  std::erase_if(out, [](const std::string& w) {
    bool letter = false;
    for_each_char(w, [&](char32_t c, std::size_t, std::size_t) { letter = letter || is_alphabetic(c); });
    return !letter;
  });
  return out;
}

bool is_vocabulary_term_line(std::string_view line) {
  std::string_view t = trim_white_space(line);
  return t.size() >= 2 && std::all_of(t.begin(), t.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

std::vector<TimeStateMarker> time_state_markers(std::span<const std::string> tokens) {
  std::vector<TimeStateMarker> out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    auto kind = state_kind(tokens[i]);
    if (!kind) continue;
    if (i + 1 < tokens.size() && listed(TIME_UNIT_WORDS, tokens[i + 1])) continue;
    out.push_back({tokens[i], *kind});
  }
  return out;
}

std::vector<std::string> distinctive_words(std::span<const std::string> candidates,
                                           std::span<const std::vector<std::string>> references,
                                           const ReferenceWordTest& reference_word_matches) {
  const ReferenceWordTest& matches =
      reference_word_matches ? reference_word_matches
                             : ReferenceWordTest([](std::span<const std::string> ws, std::string_view w) {
                                 return word_list_matches(ws, w);
                               });
  std::vector<std::string> out;
  for (const std::string& c : candidates) {
    if (utf8_char_count(c) <= 2) continue;
    if (references.size() >= 2) {
      const std::string lower = to_lowercase(c);
      std::size_t matched = 0;
      for (const auto& r : references) matched += matches(r, lower) ? 1 : 0;
      if (2 * matched > references.size()) continue;
    }
    out.push_back(c);
  }
  return out;
}

bool has_unmatched_capitalised_name(std::span<const std::string> question_words, std::span<const std::string> names,
                                    std::span<const std::vector<std::string>> word_lists) {
  if (word_lists.empty()) return false;
  if (std::any_of(word_lists.begin(), word_lists.end(), [](const auto& l) { return l.empty(); })) return true;
  for (const std::string& w : question_words) {
    if (w.empty() || w[0] < 'A' || w[0] > 'Z') continue;
    if (std::find(names.begin(), names.end(), w) == names.end()) continue;
    for (const auto& list : word_lists) {
      if (std::find(list.begin(), list.end(), w) == list.end()) return true;
    }
  }
  return false;
}

std::size_t count_name_matches(std::span<const std::string_view> texts, std::string_view word) {
  return count_texts_naming(texts, word);
}

std::optional<NumberPair> closest_number_pair(std::uint64_t number, std::span<const std::uint64_t> others) {
  return closest_number_pair(std::span<const std::uint64_t>(&number, 1), others);
}

std::optional<NumberPair> closest_number_pair(std::span<const std::uint64_t> first, std::span<const std::uint64_t> second) {
  std::optional<NumberPair> best;
  for (std::uint64_t a : first) {
    for (std::uint64_t b : second) consider_pair(a, b, best);
  }
  return best;
}

bool facts_disagree(std::span<const NumericFact> answer_facts, std::span<const KeyedPassage> passages,
                    std::optional<std::size_t> answer_passage, bool skip_outdated) {
  constexpr double kTolerance = 2.220446049250313e-16;
  for (std::size_t i = 0; i < passages.size(); ++i) {
    if (answer_passage && *answer_passage == i) continue;
    if (skip_outdated && states_outdated(passages[i].text)) continue;
    for (const NumericFact& fact : extract_numeric_facts(passages[i])) {
      for (const NumericFact& mine : answer_facts) {
        if (mine.label == fact.label && std::abs(mine.value - fact.value) > kTolerance) return true;
      }
    }
  }
  return false;
}

std::vector<std::pair<std::size_t, double>> similar_earlier_questions(
    std::string_view question, std::span<const float> embedding, std::span<const EarlierQuestion> earlier,
    const ContrastingRepeatTest& is_contrasting_repeat) {
  // The shared matcher hands the earlier text first.
  auto contrasting = [&](std::string_view earlier_text, std::string_view new_text) {
    return is_contrasting_repeat && is_contrasting_repeat(new_text, earlier_text);
  };
  std::vector<std::pair<std::size_t, double>> out;
  for (const auto& [similarity, turn] : earlier_turn_matches(earlier, embedding, question, contrasting))
    out.emplace_back(static_cast<std::size_t>(turn - earlier.data()), similarity);
  return out;
}

}  // namespace bv::core_algo

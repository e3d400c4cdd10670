#include "core-algo/checks/comparison_pairs.hpp"

#include <algorithm>
#include <cstdlib>

#include "core-algo/text/patterns.hpp"
#include "core-algo/text/sentences.hpp"
#include "core-algo/text/unicode.hpp"
#include "core-algo/text/word_lists.hpp"
#include "check_words.hpp"

namespace bv::core_algo {

namespace {

constexpr std::string_view kArticles[] = {"the", "an", "a"};
constexpr std::string_view kMarkers[] = {"but", "than", "while", "unlike", "whereas", "instead", "contrast",
                                         "compared"};
constexpr std::string_view kPresentCues[] = {"is",   "do",   "are",  "has",   "can",    "may",   "have",
                                             "does", "will", "must", "lets",  "keeps",  "cannot", "should"};
constexpr std::string_view kPastCues[] = {"was",  "were",  "had",   "did",   "ran",    "got",   "won",
                                          "took", "made",  "went",  "gave",  "came",   "kept",  "left",
                                          "sent", "paid",  "sold",  "lost",  "began",  "built", "chose",
                                          "wrote", "spent", "became", "bought"};
constexpr std::size_t kLeadWords = 3;
constexpr std::size_t kCueWindow = 6;
constexpr std::size_t kPairDistance = 2;

using checks_detail::white_space_words;
template <typename Table>
bool in(const Table& table, std::string_view w) {
  return checks_detail::in_table(table, w);
}

bool contains(std::span<const std::string> words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

bool is_past_cue(std::string_view w) { return in(kPastCues, w) || (w.size() >= 5 && w.ends_with("ed")); }

// The normalised text cut at its single spaces; no words for an empty text.
std::vector<std::string_view> space_words(std::string_view normalised) {
  std::vector<std::string_view> out;
  while (!normalised.empty()) {
    std::size_t sp = normalised.find(' ');
    out.push_back(normalised.substr(0, sp));
    if (sp == std::string_view::npos) break;
    normalised.remove_prefix(sp + 1);
  }
  return out;
}

bool has_word_with_stem(std::span<const std::string_view> words, std::string_view stem) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return stem_comparison_word(w) == stem; });
}

std::vector<std::string> passage_sentences(std::string_view passage) {
  std::string joined;
  bool first = true;
  for (std::string_view line : blank_heading_and_table_lines(passage)) {
    if (!first) joined += "\n\n";
    joined += line;
    first = false;
  }
  std::vector<std::string> out;
  for (SentenceSpan& span : split_sentences("", joined)) out.push_back(std::move(span.text));
  return out;
}

}  // namespace

std::string normalize_comparison_text(std::string_view text) {
  std::string lower = to_lowercase(text);
  std::string spaced;
  spaced.reserve(lower.size());
  for_each_char(lower, [&](char32_t c, std::size_t at, std::size_t len) {
    if (c == U'\'') return;
    if (is_letter_or_digit(c) || c == U'#' || c == U'+' || c == U'-') {
      spaced.append(lower, at, len);
    } else {
      spaced.push_back(' ');
    }
  });
  std::string out;
  for (std::string_view w : white_space_words(spaced)) {
    if (!out.empty()) out.push_back(' ');
    out.append(w);
  }
  return out;
}

std::vector<std::string> comparison_side_words(std::string_view side) {
  std::vector<std::string> words;
  for (std::string_view w : white_space_words(side)) words.emplace_back(w);
  std::size_t skip = 0;
  while (skip < words.size() && in(kArticles, words[skip])) ++skip;
  words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(skip));
  auto in_word = std::find(words.begin(), words.end(), "in");
  if (in_word != words.end() && in_word != words.begin()) words.erase(in_word, words.end());
  return words;
}

std::string stem_comparison_word(std::string_view word) {
  std::string w = to_lowercase(word);
  if (w.size() <= 3) return w;
  if (w.size() >= 5 && w.ends_with("es") && !w.ends_with("ses")) {
    w.resize(w.size() - 2);
  } else if (w.ends_with('s') && !w.ends_with("ss")) {
    w.pop_back();
  }
  return w;
}

std::optional<std::string> distinguishing_head(std::span<const std::string> side, std::span<const std::string> other) {
  if (side.empty()) return std::nullopt;
  if (other.empty()) return stem_comparison_word(side.front());
  for (const std::string& w : side) {
    std::string stem = stem_comparison_word(w);
    if (!contains(other, stem)) return stem;
  }
  return std::nullopt;
}

bool sentence_leads_with_side(std::span<const std::string_view> words, std::span<const std::string> side,
                              std::string_view head) {
  std::size_t at = (!words.empty() && in(kArticles, words.front())) ? 1 : 0;
  std::optional<std::size_t> head_at;
  for (std::size_t n = 0; n < kLeadWords && at + n < words.size(); ++n) {
    std::string stem = stem_comparison_word(words[at + n]);
    if (!contains(side, stem)) return false;
    if (stem == head) {
      head_at = at + n;
      break;
    }
  }
  if (!head_at) return false;
  for (std::size_t n = 1; n <= kCueWindow && *head_at + n < words.size(); ++n) {
    std::string_view w = words[*head_at + n];
    if (in(kPresentCues, w)) return true;
    if (is_past_cue(w)) return false;
  }
  return true;
}

bool sentence_is_about_side(std::string_view sentence, std::span<const std::string> side, std::string_view head) {
  std::string normalised = normalize_comparison_text(sentence);
  std::vector<std::string_view> words = space_words(normalised);
  return sentence_leads_with_side(words, side, head);
}

std::optional<std::string> comparison_pair_answer(std::string_view question, std::string_view passage) {
  std::string q = normalize_comparison_text(question);
  std::optional<Captures> sides;
  for (const Regex& pattern : comparison_pair_patterns())
    if ((sides = pattern.captures(q))) break;
  if (!sides) return std::nullopt;
  std::vector<std::string> side1 = comparison_side_words(sides->group(1).value_or(""));
  std::vector<std::string> side2 = comparison_side_words(sides->group(2).value_or(""));
  if (side1.empty() || side2.empty() || side1 == side2) return std::nullopt;
  std::optional<std::string> head1 = distinguishing_head(side1, side2);
  std::optional<std::string> head2 = distinguishing_head(side2, side1);
  if (!head1 || !head2) return std::nullopt;

  std::vector<std::string> sentences = passage_sentences(passage);
  for (const std::string& sentence : sentences) {
    std::string normalised = normalize_comparison_text(sentence);
    std::vector<std::string_view> words = space_words(normalised);
    if (std::none_of(words.begin(), words.end(), [](std::string_view w) { return in(kMarkers, w); })) continue;
    if ((sentence_leads_with_side(words, side1, *head1) && has_word_with_stem(words, *head2)) ||
        (sentence_leads_with_side(words, side2, *head2) && has_word_with_stem(words, *head1)))
      return sentence;
  }

  std::vector<std::size_t> about1, about2;
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    if (sentence_is_about_side(sentences[i], side1, *head1)) about1.push_back(i);
    if (sentence_is_about_side(sentences[i], side2, *head2)) about2.push_back(i);
  }
  std::optional<std::pair<std::size_t, std::size_t>> best;  // (lower, higher)
  for (std::size_t i : about1)
    for (std::size_t j : about2) {
      if (i == j) continue;
      std::size_t lo = std::min(i, j), hi = std::max(i, j);
      if (hi - lo > kPairDistance) continue;
      if (!best || hi - lo < best->second - best->first ||
          (hi - lo == best->second - best->first && lo < best->first))
        best = {lo, hi};
    }
  if (!best) return std::nullopt;
  return sentences[best->first] + " " + sentences[best->second];
}

}  // namespace bv::core_algo

#include "core-algo/extract/answer_word_utils.hpp"

#include <algorithm>
#include <array>

#include "core-algo/extract/context_match.hpp"
#include "core-algo/text/trims.hpp"
#include "core-algo/text/unicode.hpp"
#include "extract/answer_words.hpp"

namespace bv::core_algo {

namespace {

// Calls f on every maximal run of letters and digits (and `extra`).
template <typename F>
void for_each_run(std::string_view text, char32_t extra, F&& f) {
  std::size_t start = 0;
  bool in_run = false;
  for_each_char(text, [&](char32_t c, std::size_t at, std::size_t) {
    bool inside = is_letter_or_digit(c) || (extra != 0 && c == extra);
    if (inside && !in_run) start = at;
    if (!inside && in_run) f(text.substr(start, at - start));
    in_run = inside;
  });
  if (in_run) f(text.substr(start));
}

}  // namespace

void add_overlap_words(std::string_view text, OverlapWordSet& set) {
  for_each_run(text, 0, [&](std::string_view run) {
    std::string w = to_lowercase(run);
    if (utf8_char_count(w) <= 1) return;
    if (std::find(OVERLAP_STOPWORDS.begin(), OVERLAP_STOPWORDS.end(), w) != OVERLAP_STOPWORDS.end()) return;
    if (w.size() > 3 && w.back() == 's') w.pop_back();
    set.insert(std::move(w));
  });
}

void add_identifier_words(std::string_view text, OverlapWordSet& set) {
  for_each_run(text, U'_', [&](std::string_view run) { set.insert(to_lowercase(run)); });
}

void append_alphanumeric_lowercase(std::span<const std::string_view> texts, std::string& out) {
  for (std::string_view text : texts) {
    std::string kept;
    for_each_char(text, [&](char32_t c, std::size_t at, std::size_t len) {
      if (is_letter_or_digit(c)) kept.append(text.substr(at, len));
    });
    out += to_lowercase(kept);
  }
}

void add_stems(const OverlapWordSet& words, OverlapWordSet& out) {
  for (const std::string& w : words) out.emplace(stem_word(w));
}

bool has_word_mid_sentence(std::string_view word, std::string_view text) {
  const auto words = answer_words::white_space_words(text);
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string_view before = words[i - 1];
    char last = before.back();
    if (last == '.' || last == '!' || last == '?' || last == ':') continue;
    if (trim_to_alnum_hyphen(words[i]) == word) return true;
  }
  return false;
}

bool is_keyword_query(std::string_view text) {
  static constexpr std::array<std::string_view, 36> kOpeners = {
      "what", "when",   "where",   "which",    "who",  "whom",  "whose",   "why",  "how",
      "is",   "are",    "was",     "were",     "do",   "does",  "did",     "can",  "could",
      "may",  "will",   "should",  "has",      "have", "would", "tell",    "list", "explain",
      "describe", "give", "show",  "name",     "walk", "compare", "and",   "so",   "given"};
  // Past the ASCII test, alphanumeric and white space are their ASCII forms.
  if (std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) return false;
  bool any_alnum = false, in_word = false, first_done = false;
  std::size_t words = 0;
  std::string first;
  for (char c : text) {
    const bool space = c == ' ' || (c >= '\t' && c <= '\r');
    if (!space && !in_word) ++words;
    in_word = !space;
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) {
      any_alnum = true;
      if (!first_done) first.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else if (!first.empty()) {
      first_done = true;
    }
  }
  return any_alnum && words <= 5 && std::ranges::find(kOpeners, first) == kOpeners.end();
}

std::optional<std::string_view> first_distinctive_phrase(std::span<const std::string> candidates,
                                                         std::string_view question,
                                                         std::span<const std::string_view> references,
                                                         std::span<const std::string_view> passages) {
  for (const std::string& c : candidates) {
    if (contains_whole_phrase(question, c)) continue;
    std::size_t in_references = 0;
    for (std::string_view r : references) in_references += contains_whole_phrase(r, c) ? 1 : 0;
    if (2 * in_references > references.size()) continue;
    if (std::any_of(passages.begin(), passages.end(), [&](std::string_view p) { return contains_whole_phrase(p, c); }))
      return c;
  }
  return std::nullopt;
}

}  // namespace bv::core_algo

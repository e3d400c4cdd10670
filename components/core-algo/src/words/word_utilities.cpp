#include "core-algo/words/word_utilities.hpp"

#include <algorithm>
#include <array>

#include "core-algo/text/trims.hpp"
#include "core-algo/text/unicode.hpp"
#include "../text/pieces.hpp"
#include "core-algo/extract/answer_span.hpp"

namespace bv::core_algo {

namespace {

using detail::in_table;

}  // namespace

bool preceded_by_contrast_word(std::string_view before) {
  static constexpr std::array<std::string_view, 12> kContrast = {"no",     "not",    "than",    "after",
                                                                 "since",  "before", "unlike",  "except",
                                                                 "besides", "instead", "replaced", "replacing"};
  std::size_t taken = 0;
  std::size_t end = before.size();
  while (end > 0 && taken < 2) {
    // Skip the white space before the piece, then take the piece.
    while (end > 0) {
      Utf8Char c = decode_utf8_before(before, end);
      if (!is_white_space(c.cp)) break;
      end -= c.len;
    }
    if (end == 0) break;
    std::size_t start = end;
    while (start > 0) {
      Utf8Char c = decode_utf8_before(before, start);
      if (is_white_space(c.cp)) break;
      start -= c.len;
    }
    ++taken;
    if (in_table(kContrast, trim_to_alnum(before.substr(start, end - start)))) return true;
    end = start;
  }
  return false;
}

std::string_view line_text(std::string_view text, const LineSpans& lines, std::size_t index) {
  if (index >= lines.size()) return {};
  auto [start, end] = lines[index];
  if (start > end || end > text.size()) return {};
  return text.substr(start, end - start);
}

bool is_code_body_line(std::string_view text, const LineSpans& lines, std::size_t index) {
  std::string_view line = line_text(text, lines, index);
  if (is_blank(line)) return false;
  return !is_comment_or_marker_line(line);
}

void push_joined_phrase(PhraseCollector& collector) {
  if (collector.words.empty()) return;
  std::string joined;
  for (const std::string& w : collector.words) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  collector.words.clear();
  if (std::find(collector.phrases.begin(), collector.phrases.end(), joined) == collector.phrases.end())
    collector.phrases.push_back(std::move(joined));
}

std::vector<std::string> collapse_initialisms(std::vector<std::string> words,
                                              std::span<const std::string> initialisms) {
  for (const std::string& ini : initialisms) {
    // Characters of the initialism, each as its UTF-8 bytes.
    std::vector<std::string_view> letters;
    for_each_char(ini, [&](char32_t, std::size_t at, std::size_t len) { letters.push_back(std::string_view(ini).substr(at, len)); });
    std::size_t n = letters.size();
    if (n == 0 || n > words.size()) continue;
    for (std::size_t p = 0; p + n <= words.size(); ++p) {
      bool match = true;
      for (std::size_t k = 0; k < n && match; ++k) match = words[p + k].starts_with(letters[k]);
      if (!match) continue;
      words[p] = ini;
      words.erase(words.begin() + static_cast<std::ptrdiff_t>(p + 1), words.begin() + static_cast<std::ptrdiff_t>(p + n));
      break;
    }
  }
  return words;
}

bool is_contrast_word(std::string_view word) {
  static constexpr std::array<std::string_view, 20> kReference = {
      "a",    "i",    "an",   "we",   "it",   "my",   "the",  "one",   "you",   "our",
      "its",  "ones", "they", "this", "that", "here", "your", "these", "those", "there"};
  if (word.size() >= 6) return true;
  return !in_table(kReference, word);
}

bool is_not_filler_word(std::string_view word) {
  static constexpr std::array<std::string_view, 15> kFillers = {"oh", "um",   "uh",   "so",   "no",
                                                                "er", "ah",   "ok",   "and",  "well",
                                                                "yeah", "okay", "sorry", "right", "actually"};
  return !in_table(kFillers, word);
}

}  // namespace bv::core_algo

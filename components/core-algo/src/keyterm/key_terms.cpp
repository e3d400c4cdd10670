#include "core-algo/keyterm/key_terms.hpp"

#include <algorithm>
#include <unordered_set>

#include "core-algo/text/unicode.hpp"

namespace bv::core_algo {

namespace {

struct Word {
  std::string_view text;
  std::size_t start;
};

bool is_key_term_char(char32_t c) { return c == U'-' || c == U'_' || is_letter_or_digit(c); }

bool is_lower_case_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= 0xAA && is_lowercase(c)); }

std::vector<Word> key_term_words(std::string_view text) {
  std::vector<Word> words;
  std::size_t start = 0;
  bool in_word = false;
  for_each_char(text, [&](char32_t c, std::size_t at, std::size_t) {
    if (is_key_term_char(c)) {
      if (!in_word) start = at;
      in_word = true;
    } else if (in_word) {
      words.push_back({text.substr(start, at - start), start});
      in_word = false;
    }
  });
  if (in_word) words.push_back({text.substr(start), start});
  return words;
}

bool is_stopword(std::string_view word) {
  std::string lower = to_lowercase(word);
  return std::find(KEY_TERM_STOPWORDS.begin(), KEY_TERM_STOPWORDS.end(), lower) != KEY_TERM_STOPWORDS.end();
}

bool has_phrase_stop(std::string_view gap) { return gap.find_first_of("\n!.?") != std::string_view::npos; }

bool is_hex_identifier(std::string_view lower) {
  if (lower.size() < 16) return false;
  return std::all_of(lower.begin(), lower.end(),
                     [](char c) { return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

double key_term_weight(std::string_view term) {
  std::size_t alnum = 0;
  for_each_char(term, [&](char32_t c, std::size_t, std::size_t) {
    if (is_letter_or_digit(c)) ++alnum;
  });
  return static_cast<double>(std::min<std::size_t>(alnum, 20)) + (is_acronym(term) ? 3.0 : 0.0);
}

}  // namespace

bool is_acronym(std::string_view word) {
  std::size_t letters = 0;
  bool all_upper = true;
  for_each_char(word, [&](char32_t c, std::size_t, std::size_t) {
    if (!is_alphabetic(c)) return;
    ++letters;
    if (!is_upper_case_letter(c)) all_upper = false;
  });
  return letters >= 1 && letters <= 8 && all_upper;
}

bool is_capitalised_word(std::string_view word) {
  if (word.empty()) return false;
  Utf8Char first = decode_utf8(word, 0);
  if (!is_upper_case_letter(first.cp) || first.len == word.size()) return false;
  bool lower_later = false;
  for_each_char(word.substr(first.len), [&](char32_t c, std::size_t, std::size_t) {
    if (is_lower_case_letter(c)) lower_later = true;
  });
  return lower_later;
}

std::vector<KeyTermCandidate> extract_key_terms(std::string_view text) {
  const std::vector<Word> words = key_term_words(text);
  std::vector<std::string> candidates;
  for (std::size_t i = 0; i < words.size();) {
    const Word& w = words[i];
    if (is_acronym(w.text)) {
      candidates.emplace_back(w.text);
      ++i;
      continue;
    }
    if (!is_capitalised_word(w.text) || is_stopword(w.text)) {
      ++i;
      continue;
    }
    std::string phrase(w.text);
    std::size_t last_end = w.start + w.text.size();
    std::size_t j = i + 1;
    for (; j < words.size() && j - i < 4; ++j) {
      if (has_phrase_stop(text.substr(last_end, words[j].start - last_end))) break;
      if (!is_capitalised_word(words[j].text) || is_stopword(words[j].text)) break;
      phrase += ' ';
      phrase += words[j].text;
      last_end = words[j].start + words[j].text.size();
    }
    candidates.push_back(std::move(phrase));
    i = j;
  }

  std::vector<KeyTermCandidate> out;
  std::unordered_set<std::string> seen;
  for (std::string& term : candidates) {
    std::string lower = to_lowercase(term);
    if (lower.find_first_of("aeiou") == std::string::npos) continue;
    if (is_hex_identifier(lower)) continue;
    if (!seen.insert(lower).second) continue;
    double weight = key_term_weight(term);
    out.push_back({std::move(term), weight});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.weight > b.weight; });
  return out;
}

}  // namespace bv::core_algo

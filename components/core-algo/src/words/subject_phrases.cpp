#include "core-algo/words/subject_phrases.hpp"

#include <algorithm>
#include <array>

#include "core-algo/text/coverage.hpp"
#include "core-algo/text/trims.hpp"
#include "core-algo/text/unicode.hpp"
#include "core-algo/text/word_lists.hpp"
#include "core-algo/words/word_utilities.hpp"
#include "core-algo/extract/answer_span.hpp"
#include "core-algo/words/word_tests.hpp"
#include "word_helpers.hpp"

namespace bv::core_algo {

using namespace words_detail;

namespace {

constexpr std::array<std::string_view, 19> kMonthAndWeekdayNames = {
    "january", "february", "march",  "april",   "may",       "june",     "july",
    "august",  "september", "october", "november", "december", "monday",  "tuesday",
    "wednesday", "thursday", "friday", "saturday", "sunday"};
constexpr std::array<std::string_view, 3> kArticles = {"the", "an", "a"};
constexpr std::array<std::string_view, 10> kRunExcludingWords = {
    "than", "after", "since", "before", "unlike", "except", "besides", "instead", "replaced", "replacing"};

// Calls accept(start) for each occurrence of the lowercased phrase with no
// alphanumeric neighbour, left to right without overlap, until it says yes.
template <typename Accept>
bool find_whole_phrase(std::string_view text, std::string_view phrase, Accept accept) {
  std::string p = to_lowercase(phrase);
  if (p.empty()) return false;
  std::string t = to_lowercase(text);
  std::string_view tv = t;
  for (std::size_t from = 0;;) {
    std::size_t a = tv.find(p, from);
    if (a == std::string_view::npos) return false;
    std::size_t b = a + p.size();
    bool before = a > 0 && is_letter_or_digit(decode_utf8_before(tv, a).cp);
    bool after = b < tv.size() && is_letter_or_digit(decode_utf8(tv, b).cp);
    if (!before && !after && accept(tv, a)) return true;
    from = b;
  }
}

bool capitalised_word(std::span<const std::string_view> words, std::size_t index, bool need_lower) {
  if (index == 0 || index >= words.size()) return false;
  std::string_view w = words[index];
  if (!has_chars(w, 2) || !is_upper_case_letter(first_char(w))) return false;
  if (need_lower && !has_char(w, is_lower_case_letter)) return false;
  if (has_char(w, is_ascii_digit)) return false;
  return !in_table(kMonthAndWeekdayNames, to_lowercase(w));
}

std::string_view cleaned(std::string_view raw) { return drop_possessive(trim_to_alnum(raw)); }

using detail::white_space_words;

bool has_prefix_chars(std::string_view a, std::string_view b, std::size_t n) {
  return a.substr(0, utf8_prefix_bytes(a, n)) == b.substr(0, utf8_prefix_bytes(b, n));
}

}  // namespace

bool contains_whole_phrase(std::string_view text, std::string_view phrase) {
  return find_whole_phrase(text, phrase, [](std::string_view, std::size_t) { return true; });
}

bool contains_phrase_not_negated(std::string_view text, std::string_view phrase) {
  return find_whole_phrase(text, phrase, [](std::string_view lower, std::size_t at) {
    return !preceded_by_contrast_word(lower.substr(0, at));
  });
}

bool is_title_case_phrase(std::string_view phrase) {
  std::vector<std::string_view> words = white_space_words(phrase);
  if (words.size() < 2) return false;
  return std::all_of(words.begin(), words.end(), [](std::string_view w) {
    char32_t c = first_char(w);
    return is_upper_case_letter(c) || !is_letter_or_digit(c);
  });
}

bool sentence_mentions_subject_word(std::string_view text, std::string_view phrase) {
  if (!is_title_case_phrase(phrase)) return false;
  bool found = false;
  for_each_white_space_word(phrase, [&](std::string_view w) {
    found = found || (has_chars(w, 4) && contains_whole_word(text, w));
  });
  return found;
}

bool is_capitalised_name_word(std::span<const std::string_view> words, std::size_t index) {
  return capitalised_word(words, index, true);
}

bool is_capitalised_word_or_acronym(std::span<const std::string_view> words, std::size_t index) {
  return capitalised_word(words, index, false);
}

std::vector<std::string_view> capitalised_name_runs(std::string_view text) {
  WordViews words = collect_words_without_possessive(text);
  std::vector<std::string_view> out;
  auto lower_at = [&](std::size_t k) { return to_lowercase(words[k]); };
  for (std::size_t i = 0; i < words.size();) {
    if (!is_capitalised_name_word(words, i)) {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < words.size() && is_capitalised_name_word(words, end)) ++end;
    // The first word never passes, so a run always has a word before it.
    std::size_t k = i - 1;
    bool kept = false;
    if (in_table(kArticles, lower_at(k))) {
      if (k == 0) kept = true; else --k;
    }
    if (!kept && lower_at(k) == "of") {
      if (k == 0) kept = true; else --k;
    }
    if (kept || !in_table(kRunExcludingWords, lower_at(k))) out.insert(out.end(), words.begin() + i, words.begin() + end);
    i = end;
  }
  return out;
}

bool name_appears_mid_sentence(std::string_view text, std::string_view name) {
  bool found = false;
  for_each_piece(text, [](char32_t c) { return c == U'\n'; }, [&](std::string_view line) {
    if (found || starts_with(trim_white_space_start(line), "#")) return;
    std::vector<std::string_view> words = white_space_words(line);
    for (std::size_t i = 1; i < words.size() && !found; ++i) {
      std::string_view before = words[i - 1];
      bool ends_sentence = ends_with(before, "!") || ends_with(before, ".") || ends_with(before, ":") ||
                           ends_with(before, "?");
      found = cleaned(words[i]) == name && !starts_with(before, "#") && !ends_sentence;
    }
  });
  return found;
}

bool same_name(std::string_view a, std::string_view b) {
  if (ascii_case_equal(a, b)) return true;
  if (!has_chars(a, 4) || !has_chars(b, 4)) return false;
  return has_prefix_chars(to_lowercase(a), to_lowercase(b), 4);
}

bool names_followed_by_related_words(std::string_view text, std::string_view a, std::string_view b) {
  WordViews words = collect_words_without_possessive(text);
  auto followers = [&](std::string_view name) {
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] == name && is_lower_case_letter(first_char(words[i + 1]))) out.push_back(words[i + 1]);
    }
    return out;
  };
  std::vector<std::string_view> fa = followers(a);
  std::vector<std::string_view> fb = followers(b);
  for (std::string_view x : fa)
    for (std::string_view y : fb)
      if (same_name(x, y)) return true;
  return false;
}

bool text_mentions_word_form(std::string_view text, std::string_view word) {
  if (contains_whole_phrase(text, word)) return true;
  if (contains_whole_phrase(text, std::string(word) + "s")) return true;
  if (ends_with(word, "s") && contains_whole_phrase(text, word.substr(0, word.size() - 1))) return true;
  if (!has_chars(word, 8)) return false;
  std::string_view prefix = word.substr(0, utf8_prefix_bytes(word, 6));
  for (const std::string& w : alphanumeric_words(text))
    if (starts_with(w, prefix)) return true;
  return false;
}

bool word_list_matches(std::span<const std::string> words, std::string_view word) {
  bool long_word = has_chars(word, 5);
  for (std::string_view w : words) {
    if (w == word) return true;
    if (w.size() == word.size() + 1 && starts_with(w, word) && w.back() == 's') return true;
    if (word.size() == w.size() + 1 && starts_with(word, w) && word.back() == 's') return true;
    if (long_word && has_chars(w, 5) && has_prefix_chars(w, word, 5)) return true;
  }
  return false;
}

bool answer_covers_question_subject(std::string_view question, std::string_view passage,
                                    std::span<const std::string_view> texts) {
  WordViews passage_tokens = alnum_word_tokens(passage);
  WordViews question_tokens = alnum_word_tokens(question);
  if (question_tokens.empty()) return false;
  std::vector<WordViews> text_tokens = word_tokens_per_text(texts);
  auto holds = [](const WordViews& list, std::string_view t) {
    return std::find(list.begin(), list.end(), t) != list.end();
  };
  for (std::size_t i = 1; i < question_tokens.size(); ++i) {
    std::string_view t = question_tokens[i];
    if (!is_ascii_upper(first_char(t)) || !holds(passage_tokens, t)) continue;
    for (const WordViews& list : text_tokens)
      if (!holds(list, t)) return true;
  }
  return false;
}

}  // namespace bv::core_algo

#include "core-algo/extract/answer_contrast.hpp"

#include <algorithm>
#include <array>

#include "core-algo/text/trims.hpp"
#include "core-algo/text/unicode.hpp"
#include "core-algo/text/word_lists.hpp"
#include "extract/answer_words.hpp"

namespace bv::core_algo {

namespace {

constexpr std::array<std::string_view, 19> kMonthAndDayNames = {
    "may",      "june",     "july",     "march",   "april",    "august",   "monday",
    "friday",   "sunday",   "january",  "october", "tuesday",  "february", "november",
    "december", "thursday", "saturday", "september", "wednesday"};

bool is_lower_letter(char32_t c) { return (c >= U'a' && c <= U'z') || is_lowercase(c); }
bool is_upper_letter(char32_t c) { return is_ascii_upper(c) || is_uppercase(c); }

bool ends_with_letter_or_digit(std::string_view raw) {
  return !raw.empty() && is_letter_or_digit(decode_utf8_before(raw, raw.size()).cp);
}

// Maximal runs of two or more name words after the question's first word.
std::vector<std::vector<std::string_view>> name_groups(std::string_view question) {
  const WordViews words = collect_words_without_possessive(question);
  std::vector<std::vector<std::string_view>> groups;
  std::vector<std::string_view> run;
  auto close = [&] {
    if (run.size() >= 2) groups.push_back(run);
    run.clear();
  };
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (is_capitalised_name_word(words[i])) {
      run.push_back(words[i]);
    } else {
      close();
    }
  }
  close();
  return groups;
}

bool opens_bounded_word(std::string_view text, std::size_t at) {
  if (at == 0) return true;
  char32_t c = decode_utf8_before(text, at).cp;
  return is_white_space(c) || c == U'(' || c == U'"' || c == U'\'';
}

bool closes_bounded_word(std::string_view text, std::size_t at) {
  if (at >= text.size()) return true;
  char32_t c = decode_utf8(text, at).cp;
  return is_white_space(c) || std::u32string_view(U"!\"'),.:;?").find(c) != std::u32string_view::npos;
}

}  // namespace

bool contains_word_ci(std::string_view text, std::string_view word) {
  const std::string t = to_lowercase(text), w = to_lowercase(word);
  if (w.empty()) return false;
  for (std::size_t p = t.find(w); p != std::string::npos; p = t.find(w, p + w.size())) {
    bool before = p > 0 && is_letter_or_digit(decode_utf8_before(t, p).cp);
    bool after = p + w.size() < t.size() && is_letter_or_digit(decode_utf8(t, p + w.size()).cp);
    if (!before && !after) return true;
  }
  return false;
}

bool is_capitalised_name_word(std::string_view word) {
  if (utf8_char_count(word) < 2) return false;
  if (!is_upper_letter(decode_utf8(word, 0).cp)) return false;
  bool lower = false, digit = false;
  for_each_char(word, [&](char32_t c, std::size_t, std::size_t) {
    lower = lower || is_lower_letter(c);
    digit = digit || is_ascii_digit(c);
  });
  if (!lower || digit) return false;
  const std::string l = to_lowercase(word);
  return std::find(kMonthAndDayNames.begin(), kMonthAndDayNames.end(), l) == kMonthAndDayNames.end();
}

std::vector<ContrastSubject> contrast_subjects(std::string_view question) {
  const auto raw = answer_words::white_space_words(question);
  const WordViews cleaned = collect_words_without_possessive(question);
  const std::size_t n = std::min(raw.size(), cleaned.size());
  std::vector<std::string> lower;
  for (std::size_t i = 0; i < n; ++i) lower.push_back(to_lowercase(cleaned[i]));
  std::vector<ContrastSubject> out;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& w = lower[i];
    if (w == "after") {
      if (i > 0 && ((lower[i - 1].size() > 3 && lower[i - 1].starts_with("look")) || lower[i - 1] == "named")) continue;
    } else if (w != "before" && w != "replaced" && w != "replacing") {
      continue;
    }
    if (i + 1 >= n) continue;
    std::size_t e = i + 1;
    if (lower[e] == "the" || lower[e] == "an" || lower[e] == "a") e = i + 2;
    std::size_t j = e;
    while (j < n && is_capitalised_name_word(cleaned[j])) ++j;
    if (j == e) continue;
    if (j < n && ends_with_letter_or_digit(raw[j - 1]) && lower[j] != "one" && lower[j] != "ones") continue;
    std::string phrase;
    for (std::size_t k = e; k < j; ++k) {
      if (!phrase.empty()) phrase += ' ';
      phrase += cleaned[k];
    }
    out.push_back({std::move(phrase), w});
  }
  return out;
}

std::vector<std::string> since_clause_terms(std::string_view question) {
  std::string_view q = trim_white_space_start(question);
  if (q.size() < 6 || !answer_words::equal_ignoring_ascii_case(q.substr(0, 6), "since ")) return {};
  std::size_t comma = q.find(", ", 6);
  if (comma == std::string_view::npos) return {};
  std::vector<std::string_view> words;
  for (std::string_view w : answer_words::white_space_words(q.substr(6, comma - 6))) words.push_back(trim_to_alnum(w));
  std::vector<std::string> terms;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (std::none_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    bool numeric = std::all_of(w.begin(), w.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.' || c == ','; });
    bool next_letters = false;
    if (i + 1 < words.size()) {
      next_letters = true;
      for_each_char(words[i + 1], [&](char32_t c, std::size_t, std::size_t) {
        if (!is_alphabetic(c)) next_letters = false;
      });
    }
    if (numeric && next_letters) {
      terms.push_back(std::string(w) + " " + std::string(words[i + 1]));
    } else {
      terms.emplace_back(w);
    }
  }
  return terms;
}

bool mentions_subject_outside_cue(std::span<const ContrastSubject> subjects, std::string_view text) {
  for (const ContrastSubject& s : subjects) {
    if (contains_word_ci(text, s.phrase) && !contains_word_ci(text, s.cue + " " + s.phrase)) return true;
  }
  return false;
}

bool mentions_contrast_subject(std::string_view question, std::string_view text) {
  return mentions_subject_outside_cue(contrast_subjects(question), text);
}

bool occurs_as_bounded_word(std::span<const std::string_view> texts, std::string_view word) {
  const std::string w = to_lowercase(word);
  if (w.empty()) return false;
  for (std::string_view text : texts) {
    for (std::size_t p = text.find(w); p != std::string_view::npos; p = text.find(w, p + 1)) {
      if (opens_bounded_word(text, p) && closes_bounded_word(text, p + w.size())) return true;
    }
  }
  return false;
}

std::vector<bool> partial_name_flags(std::string_view question, std::span<const std::string_view> texts) {
  std::vector<bool> flags(texts.size(), false);
  for (const auto& group : name_groups(question)) {
    const std::string_view first = group.front();
    const std::span<const std::string_view> later(group.begin() + 1, group.end());
    if (!occurs_as_bounded_word(texts, first)) continue;
    if (std::any_of(later.begin(), later.end(), [&](std::string_view l) { return occurs_as_bounded_word(texts, l); }))
      continue;
    std::vector<bool> has_later(texts.size(), false);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      has_later[i] = std::any_of(later.begin(), later.end(), [&](std::string_view l) { return contains_word_ci(texts[i], l); });
    }
    if (std::none_of(has_later.begin(), has_later.end(), [](bool b) { return b; })) continue;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (!has_later[i] && contains_word_ci(texts[i], first)) flags[i] = true;
    }
  }
  return flags;
}

}  // namespace bv::core_algo

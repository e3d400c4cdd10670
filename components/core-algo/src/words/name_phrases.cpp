#include "core-algo/words/name_phrases.hpp"

#include <algorithm>

#include "core-algo/text/coverage.hpp"
#include "core-algo/text/trims.hpp"
#include "core-algo/text/unicode.hpp"
#include "core-algo/text/word_lists.hpp"
#include "core-algo/words/word_utilities.hpp"
#include "core-algo/words/subject_phrases.hpp"
#include "core-algo/extract/answer_span.hpp"
#include "core-algo/words/word_tests.hpp"
#include "word_helpers.hpp"

namespace bv::core_algo {

using namespace words_detail;

namespace {

constexpr std::array<std::string_view, 12> kMonthNames = {"january", "february", "march",     "april",
                                                          "may",     "june",     "july",      "august",
                                                          "september", "october", "november", "december"};
constexpr std::array<std::string_view, 12> kMonthShortNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};

bool is_name_char(char32_t c) { return is_letter_or_digit(c) || c == U'-'; }

std::string_view bare_form(std::string_view word) { return drop_possessive(trim_to_alnum_hyphen(word)); }

bool is_hyphenated_compound(std::string_view w) {
  if (w.find('-') == std::string_view::npos) return false;
  bool ok = true;
  for_each_piece(w, [](char32_t c) { return c == U'-'; }, [&](std::string_view piece) {
    ok = ok && !piece.empty() && !has_char(piece, [](char32_t c) { return !is_letter_or_digit(c); });
  });
  return ok;
}

std::optional<int> year_of(std::string_view w) {
  if (w.size() != 4 || !is_all_ascii_digits(w)) return std::nullopt;
  int y = (w[0] - '0') * 1000 + (w[1] - '0') * 100 + (w[2] - '0') * 10 + (w[3] - '0');
  if (y < 1950 || y > 2100) return std::nullopt;
  return y;
}

std::optional<int> month_of(std::string_view w) {
  if (!is_upper_case_letter(first_char(w))) return std::nullopt;
  std::string lower = to_lowercase(w);
  for (std::size_t m = 0; m < 12; ++m)
    if (lower == kMonthNames[m] || lower == kMonthShortNames[m]) return static_cast<int>(m + 1);
  if (lower == "sept") return 9;
  return std::nullopt;
}

}  // namespace

bool is_name_like_word(std::string_view word) {
  if (word.size() <= 1 || !has_char(word, is_alphabetic)) return false;
  if (is_upper_case_letter(first_char(word)) && !in_table(SENTENCE_OPENER_WORDS, word)) return true;
  return is_hyphenated_compound(word);
}

std::vector<std::string> capitalized_name_terms(std::string_view text) {
  std::vector<std::string> out;
  std::size_t position = 0;
  for_each_white_space_word(text, [&](std::string_view raw) {
    std::size_t i = position++;
    std::string_view w = bare_form(raw);
    if (!is_name_like_word(w)) return;
    if (i == 0 && w.find('-') == std::string_view::npos) return;
    for_each_nonempty_piece(w, [](char32_t c) { return !is_name_char(c); },
                            [&](std::string_view piece) { out.push_back(to_lowercase(piece)); });
  });
  return out;
}

std::vector<std::string> name_runs(std::string_view text) {
  PhraseCollector run;
  for_each_white_space_word(text, [&](std::string_view raw) {
    std::string_view w = bare_form(raw);
    bool joins = (!run.words.empty() && !w.empty()) ? (is_all_ascii_digits(w) || is_name_like_word(w))
                                                    : is_name_like_word(w);
    if (joins) {
      run.words.emplace_back(w);
    } else if (!run.words.empty()) {
      push_joined_phrase(run);
    }
    char last = raw.back();
    bool closes = last == ',' || last == '.' || last == '(' || last == ')' || last == ':' || last == ';' ||
                  raw.front() == '(';
    if (closes && !run.words.empty()) push_joined_phrase(run);
  });
  if (!run.words.empty()) push_joined_phrase(run);
  return std::move(run.phrases);
}

std::string strip_parenthesized(std::string_view text, int& depth) {
  std::string out;
  out.reserve(text.size());
  // '(' and ')' never occur inside a multi-byte UTF-8 sequence.
  for (char c : text) {
    if (c == '(') {
      if (++depth == 0) out.push_back(c);
    } else if (c == ')') {
      --depth;
    } else if (depth == 0) {
      out.push_back(c);
    }
  }
  return out;
}

YearMention parse_month_year(std::span<const std::string_view> words, std::size_t i) {
  if (i >= words.size()) return {};
  if (std::optional<int> m = month_of(words[i]); m && i + 1 < words.size()) {
    if (std::optional<int> y = year_of(words[i + 1])) return {YearMentionKind::MonthYear, *m, *y};
  }
  if (std::optional<int> y = year_of(words[i])) return {YearMentionKind::Year, 0, *y};
  return {};
}

bool no_conjunction_from(std::span<const std::string_view> words, std::size_t n) {
  for (std::size_t i = n; i < words.size(); ++i)
    if (words[i] == "or" || words[i] == "and" || words[i] == "but") return false;
  return true;
}

std::optional<std::size_t> last_what_word(std::span<const std::string_view> words) {
  for (std::size_t i = words.size(); i-- > 0;)
    if (words[i] == "what" || starts_with(words[i], "what'")) return i;
  return std::nullopt;
}

std::string word_initials(std::span<const std::string_view> words) {
  std::string out;
  for (std::string_view w : words)
    if (!w.empty()) out.append(w.substr(0, decode_utf8(w, 0).len));
  return out;
}

std::string identifier_characters(std::string_view text) {
  std::string out;
  for_each_char(text, [&](char32_t c, std::size_t at, std::size_t len) {
    if (is_letter_or_digit(c) || c == U'_') out.append(text.substr(at, len));
  });
  return out;
}

std::vector<std::vector<std::string>> alphanumeric_words_per_text(std::optional<std::string_view> first,
                                                                  std::span<const std::string_view> texts) {
  std::vector<std::vector<std::string>> out;
  out.reserve(texts.size() + (first ? 1 : 0));
  if (first) out.push_back(alphanumeric_words(*first));
  for (std::string_view t : texts) out.push_back(alphanumeric_words(t));
  return out;
}

void insert_light_stems(std::span<const std::string> a, std::span<const std::string> b,
                        std::unordered_set<std::string>& set) {
  for (const std::string& w : a) set.insert(light_stem(w));
  for (const std::string& w : b) set.insert(light_stem(w));
}

bool matches_listed_or_term_passage(std::span<const InstantAnswerPassage> first,
                                    std::span<const InstantAnswerPassage> second, std::size_t skip,
                                    std::span<const std::string> terms, std::string_view target) {
  for (const InstantAnswerPassage& p : first)
    if (p.label == target) return true;
  for (std::size_t i = skip; i < second.size(); ++i) {
    const InstantAnswerPassage& p = second[i];
    if (p.label != target) continue;
    for (const std::string& t : terms)
      if (contains_whole_word(p.text, t)) return true;
  }
  return false;
}

bool bullet_line_contains_phrase(std::span<const std::string_view> a, std::span<const std::string_view> b,
                                 std::string_view phrase) {
  for (auto lines : {a, b}) {
    for (std::string_view line : lines) {
      std::string_view s = trim_white_space_start(line);
      if ((starts_with(s, "- ") || starts_with(s, "* ")) && contains_whole_phrase(line, phrase)) return true;
    }
  }
  return false;
}

bool is_prose_line(std::string_view line) {
  std::string_view s = trim_white_space_start(line);
  if (starts_with(s, "#") || starts_with(s, "- ") || starts_with(s, "* ")) return false;
  std::size_t digits = 0;
  while (digits < s.size() && digits < 4 && s[digits] >= '0' && s[digits] <= '9') ++digits;
  bool numbered = digits >= 1 && digits <= 3 && digits < s.size() && (s[digits] == '.' || s[digits] == ')');
  return !numbered;
}

NamePairs full_name_pairs(std::string_view text) {
  const WordViews words = collect_words_without_possessive(text);
  NamePairs out;
  for (std::size_t i = 0; i + 1 < words.size(); ++i)
    if (is_capitalised_name_word(words, i) && is_capitalised_name_word(words, i + 1))
      out.emplace_back(std::string(words[i]), std::string(words[i + 1]));
  return out;
}

bool mentions_full_name(const NamePairs& pairs, std::string_view text) {
  return std::ranges::any_of(pairs, [&](const auto& pair) {
    return contains_whole_word(text, pair.first) && text.find(pair.first + " " + pair.second) != std::string_view::npos;
  });
}

}  // namespace bv::core_algo

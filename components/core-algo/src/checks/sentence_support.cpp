#include "core-algo/checks/sentence_support.hpp"
#include "core-algo/text/language.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

#include "check_words.hpp"
#include "core-algo/checks/derived_values.hpp"
#include "core-algo/text/trims.hpp"
#include "core-algo/text/unicode.hpp"

namespace bv::core_algo {

namespace {

using checks_detail::in_table;
using checks_detail::white_space_words;

constexpr std::array<std::pair<std::string_view, unsigned>, 29> kNumberWords = {{
    {"zero", 0},      {"one", 1},        {"two", 2},        {"three", 3},     {"four", 4},      {"five", 5},
    {"six", 6},       {"seven", 7},      {"eight", 8},      {"nine", 9},      {"ten", 10},      {"eleven", 11},
    {"twelve", 12},   {"thirteen", 13},  {"fourteen", 14},  {"fifteen", 15},  {"sixteen", 16},  {"seventeen", 17},
    {"eighteen", 18}, {"nineteen", 19},  {"twenty", 20},    {"thirty", 30},   {"forty", 40},    {"fifty", 50},
    {"sixty", 60},    {"seventy", 70},   {"eighty", 80},    {"ninety", 90},   {"hundred", 100},
}};

// Every accepted month spelling of 3 or more bytes with its number.
constexpr std::array<std::pair<std::string_view, unsigned>, 32> kMonthWords = {{
    {"jan", 1},      {"janu", 1},      {"feb", 2},       {"febr", 2},      {"mar", 3},       {"marc", 3},
    {"apr", 4},      {"apri", 4},      {"may", 5},       {"jun", 6},       {"june", 6},      {"jul", 7},
    {"july", 7},     {"aug", 8},       {"augu", 8},      {"sep", 9},       {"sept", 9},      {"oct", 10},
    {"octo", 10},    {"nov", 11},      {"nove", 11},     {"dec", 12},      {"dece", 12},     {"march", 3},
    {"april", 4},    {"august", 8},    {"january", 1},   {"october", 10},  {"february", 2},  {"november", 11},
    {"december", 12}, {"september", 9},
}};

template <typename Table>
std::optional<unsigned> lookup(const Table& table, std::string_view w) {
  for (const auto& [text, value] : table)
    if (text == w) return value;
  return std::nullopt;
}

// month_number for a word whose lower-case form the caller already has.
std::optional<unsigned> month_of_lowered(std::string_view word, std::string_view lower) {
  if (word.empty() || !is_upper_case_letter(decode_utf8(word, 0).cp)) return std::nullopt;
  return lookup(kMonthWords, lower);
}

bool is_lower_case_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= 0xAA && is_lowercase(c)); }
bool is_word_letter(char32_t c) { return is_ascii_letter(c) || (c >= 0xAA && is_alphabetic(c)); }

template <typename Pred>
bool all_chars(std::string_view s, Pred&& pred) {
  bool all = true;
  for_each_char(s, [&](char32_t c, std::size_t, std::size_t) { all = all && pred(c); });
  return all;
}
template <typename Pred>
bool any_char(std::string_view s, Pred&& pred) {
  bool any = false;
  for_each_char(s, [&](char32_t c, std::size_t, std::size_t) { any = any || pred(c); });
  return any;
}

bool is_file_name_shape(std::string_view w) {
  std::size_t dot = w.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = w.substr(dot + 1);
  if (ext.empty() || ext.size() > 4) return false;
  for (char c : ext)
    if (!is_ascii_letter(static_cast<unsigned char>(c)) && !is_ascii_digit(static_cast<unsigned char>(c)))
      return false;
  return all_chars(w.substr(0, dot), [](char32_t c) { return is_letter_or_digit(c) || c == U'-' || c == U'.'; }) &&
         utf8_char_count(w) >= 4;
}

// "5-year" asserts only its number: digits (or nothing) before the first
// '-', letters (or nothing) after it.
bool is_number_with_unit_suffix(std::string_view w) {
  std::size_t dash = w.find('-');
  if (dash == std::string_view::npos) return false;
  std::string_view before = w.substr(0, dash), after = w.substr(dash + 1);
  return std::all_of(before.begin(), before.end(), [](char c) { return (c >= '0' && c <= '9') || c == ',' || c == '.'; }) &&
         all_chars(after, is_alphabetic);
}

struct Claim {
  bool is_number = false;
  std::string text;
};

struct Material {
  std::unordered_set<std::string> numbers;
  std::unordered_set<std::string> words;
  std::string text;
  std::string initials;
  DerivedValues derived;
};

void add_material(Material& m, std::string_view text) {
  for (std::string_view raw : white_space_words(text)) {
    std::string_view word = clean_answer_word(raw);
    if (word.empty()) continue;
    for (std::string& n : number_tokens(word)) m.numbers.insert(std::move(n));
    std::string lower = to_lowercase(word);
    if (std::optional<unsigned> v = lookup(kNumberWords, lower)) {
      m.numbers.insert(std::to_string(*v));
    } else if (std::optional<unsigned> month = month_of_lowered(word, lower)) {
      m.numbers.insert(std::to_string(*month));
    }
    m.words.insert(std::move(lower));
  }
  m.text += to_lowercase(text);
  m.text.push_back('\n');
}

// The first character of every maximal run of letters and digits.
std::string initials_of(std::string_view text) {
  std::string out;
  bool in_run = false;
  for_each_char(text, [&](char32_t c, std::size_t at, std::size_t len) {
    bool alnum = is_letter_or_digit(c);
    if (alnum && !in_run) out.append(text.substr(at, len));
    in_run = alnum;
  });
  return out;
}

bool term_supported(const Material& m, std::string_view word, const std::string& claim) {
  if (m.words.contains(claim)) return true;
  if (m.text.find(claim) != std::string::npos) return true;
  bool acronym = utf8_char_count(word) >= 2 && all_chars(word, is_upper_case_letter) && claim.size() >= 3 &&
                 all_chars(claim, is_ascii_letter);
  return acronym && m.initials.find(claim) != std::string::npos;
}

bool number_supported(const Material& m, const std::string& claim, std::span<const std::string_view> words,
                      std::size_t at) {
  if (m.numbers.contains(claim)) return true;
  return std::any_of(m.derived.begin(), m.derived.end(), [&](const DerivedValue& v) {
    return v.text == claim && derived_value_supports(v, words, at);
  });
}

}  // namespace

std::string_view clean_answer_word(std::string_view word) {
  std::string_view w = trim_to_alnum_underscore_hash(word);
  w.remove_prefix(std::min(w.find_first_not_of('#'), w.size()));
  if (w.ends_with("'s")) {
    w.remove_suffix(2);
  } else if (w.size() > 3 && w.ends_with("\xE2\x80\x99s")) {
    w.remove_suffix(4);
  }
  return w;
}

std::optional<unsigned> number_word_value(std::string_view word) { return lookup(kNumberWords, to_lowercase(word)); }

std::optional<unsigned> month_number(std::string_view word) { return month_of_lowered(word, to_lowercase(word)); }

bool looks_like_identifier(std::string_view word) {
  if (word.find('_') != std::string_view::npos) return true;
  bool lower_then_upper = false;
  char32_t prev = 0;
  for_each_char(word, [&](char32_t c, std::size_t, std::size_t) {
    lower_then_upper = lower_then_upper || (is_lower_case_letter(prev) && is_upper_case_letter(c));
    prev = c;
  });
  if (lower_then_upper || is_file_name_shape(word)) return true;
  return word.find('-') != std::string_view::npos && word.find_first_of("0123456789") != std::string_view::npos;
}

bool answer_looks_german(std::string_view text) {
  std::size_t german = 0, english = 0;
  auto judge = [&](std::string_view w) {
    if (utf8_char_count(w) >= 2 && all_chars(w, is_upper_case_letter)) return;
    std::string lower = to_lowercase(w);
    if (in_table(ENGLISH_FUNCTION_WORDS, lower)) {
      ++english;
    } else if (in_table(GERMAN_FUNCTION_WORDS, lower)) {
      ++german;
    }
  };
  detail::for_each_nonempty_piece(text, [](char32_t c) { return !is_word_letter(c); }, judge);
  return german >= 2 && english == 0;
}

std::vector<std::string> check_sentence_support(std::string_view answer, std::span<const std::string_view> passages,
                                                std::optional<std::string_view> extra, bool allow_number_words,
                                                bool use_derived_values) {
  Material m;
  for (std::string_view p : passages) add_material(m, p);
  if (extra) add_material(m, *extra);
  m.initials = initials_of(m.text);
  if (use_derived_values) m.derived = collect_derived_values(passages);

  const bool german = answer_looks_german(answer);
  const std::vector<std::string_view> words = white_space_words(answer);
  std::vector<std::string> unsupported;
  for (std::size_t n = 0; n < words.size(); ++n) {
    std::string_view raw = words[n];
    std::string_view word = clean_answer_word(raw);
    if (word.empty()) continue;
    std::string_view marked = trim_start_to_alnum_backtick_hash(raw);
    const bool code_mark = marked.starts_with('`') || marked.starts_with('#');

    std::vector<Claim> claims;
    std::vector<std::string> numbers = number_tokens(word);
    if (!numbers.empty()) {
      for (std::string& t : numbers) claims.push_back({true, std::move(t)});
      if (any_char(word, is_alphabetic) && looks_like_identifier(word) && !is_number_with_unit_suffix(word))
        claims.push_back({false, to_lowercase(word)});
    } else if (std::optional<unsigned> month = n > 0 ? month_number(word) : std::nullopt) {
      claims.push_back({true, std::to_string(*month)});
    } else {
      bool name = n > 0 && utf8_char_count(word) >= 2 &&
                  (german ? all_chars(word, is_upper_case_letter) : is_upper_case_letter(decode_utf8(word, 0).cp));
      if (code_mark || name || looks_like_identifier(word)) claims.push_back({false, to_lowercase(word)});
    }
    if (allow_number_words)
      if (std::optional<unsigned> v = number_word_value(word); v && *v != 1)
        claims.push_back({true, std::to_string(*v)});

    for (const Claim& claim : claims) {
      bool ok = claim.is_number ? number_supported(m, claim.text, words, n) : term_supported(m, word, claim.text);
      if (!ok && std::find(unsupported.begin(), unsupported.end(), word) == unsupported.end())
        unsupported.emplace_back(word);
    }
  }
  return unsupported;
}

}  // namespace bv::core_algo

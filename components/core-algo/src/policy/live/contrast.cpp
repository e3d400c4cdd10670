#include "core-algo/policy/live/contrast.hpp"

#include <algorithm>
#include <unordered_map>

#include "base/built_once.hpp"

#include "core-algo/policy/detection/word_tables.hpp"
#include "core-algo/text/coverage.hpp"
#include "core-algo/text/trims.hpp"
#include "core-algo/text/unicode.hpp"
#include "core-algo/text/word_lists.hpp"
#include "core-algo/words/word_utilities.hpp"
#include "text/pieces.hpp"

namespace bv::core_algo {
namespace {

using Words = std::vector<std::string>;

constexpr std::array<std::string_view, 4> kOrdinalSuffixes = {"st", "nd", "rd", "th"};
constexpr std::array<std::string_view, 7> kUnitStems = {"day", "hour", "week", "year", "month", "second", "minute"};
constexpr std::array<std::string_view, 5> kUnitLeads = {"a", "an", "per", "each", "every"};
constexpr std::array<std::string_view, 8> kOneStaysAfter = {"any",  "this",  "that",  "each",
                                                           "same", "which", "every", "another"};
constexpr std::array<std::string_view, 13> kPeriodStems = {"day",    "hour",   "week",    "month",   "year",
                                                          "term",   "minute", "sprint",  "season",  "weekend",
                                                          "quarter", "release", "semester"};
constexpr std::array<std::string_view, 7> kPeriodLeads = {"this", "last", "next", "past", "coming", "current",
                                                          "previous"};
constexpr std::array<std::string_view, 5> kNegationWords = {"no", "not", "never", "cannot", "without"};
constexpr std::array<std::string_view, 14> kNegationsWithoutApostrophe = {
    "dont", "isnt", "cant", "wont", "didnt", "arent", "wasnt", "hasnt", "doesnt", "werent", "havent", "wouldnt",
    "couldnt", "shouldnt"};
constexpr std::array<std::string_view, 25> kValueWords = {
    "today",   "tonight",  "tomorrow", "yesterday", "monday",   "tuesday",  "wednesday", "thursday", "friday",
    "saturday", "sunday",  "january",  "february",  "march",    "april",    "may",       "june",     "july",
    "august",  "september", "october", "november",  "december", "minimum",  "maximum"};

bool holds(std::span<const std::string> list, std::string_view w) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

// Elements of `a` that `b` lacks, in order, with repeats.
Words missing_from(std::span<const std::string> a, std::span<const std::string> b) {
  Words out;
  for (const std::string& w : a)
    if (!holds(b, w)) out.push_back(w);
  return out;
}

bool share_any(std::span<const std::string> a, std::span<const std::string> b) {
  return std::any_of(a.begin(), a.end(), [&](const std::string& w) { return holds(b, w); });
}

std::string_view without_trailing_s(std::string_view s) {
  while (s.ends_with('s')) s.remove_suffix(1);
  return s;
}

const std::unordered_map<std::string_view, std::string_view>& number_words() {
  return bv::built_once("contrast number words", [] {
    std::unordered_map<std::string_view, std::string_view> words;
    for (const auto& [word, digits] : NUMBER_WORDS) words.try_emplace(word, digits);
    return words;
  });
}

void add_run(std::string_view p, Words& out) {
  const std::string_view stem = without_trailing_s(p);
  if (!out.empty() && detection::in_table<kUnitStems>(stem) && detection::in_table<kUnitLeads>(out.back())) {
    out.back() = "per " + std::string(stem);
    return;
  }
  const auto& numbers = number_words();
  const auto row = numbers.find(p);
  const bool one_stays = p == "one" && !out.empty() &&
                         (std::string_view(out.back()).ends_with("est") || detection::in_table<kOneStaysAfter>(out.back()));
  out.emplace_back(row != numbers.end() && !one_stays ? row->second : p);
}

Words join_period_phrases(Words tokens) {
  Words out;
  out.reserve(tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i + 1 < tokens.size() && detection::in_table<kPeriodLeads>(tokens[i])) {
      const std::string_view stem = without_trailing_s(tokens[i + 1]);
      if (detection::in_table<kPeriodStems>(stem)) {
        out.push_back(tokens[i] + " " + std::string(stem));
        ++i;
        continue;
      }
    }
    out.push_back(std::move(tokens[i]));
  }
  return out;
}

Words tokens_of(std::span<const std::string> words) {
  Words out;
  out.reserve(words.size() + 2);
  for (const std::string& raw : words) {
    std::string_view word = trim_to_alnum(raw);
    while (word.ends_with("'s")) word.remove_suffix(2);
    // Digit and non-digit runs alternate, so a letter run after the first
    // follows digits ("21st").
    const WordViews runs = split_digit_runs(word);
    for (std::size_t r = 0; r < runs.size(); ++r)
      if (r == 0 || !detection::in_table<kOrdinalSuffixes>(runs[r])) add_run(runs[r], out);
  }
  return join_period_phrases(std::move(out));
}

// Up to `n` words from `from` onwards (forwards) or backwards, that pass the
// comparison-word filter.
Words side_after(std::span<const std::string> words, std::size_t from, std::size_t n) {
  Words out;
  for (std::size_t i = from; i < words.size() && out.size() < n; ++i)
    if (is_contrast_word(words[i])) out.push_back(words[i]);
  return out;
}
Words side_before(std::span<const std::string> words, std::size_t end, std::size_t n) {
  Words out;
  for (std::size_t i = end; i > 0 && out.size() < n; --i)
    if (is_contrast_word(words[i - 1])) out.push_back(words[i - 1]);
  return out;
}

std::vector<ComparisonSides> comparisons_of(std::span<const std::string> words) {
  std::vector<ComparisonSides> out;
  for (std::size_t j = 0; j < words.size(); ++j) {
    const std::string& w = words[j];
    const bool pair_follows = j + 1 < words.size();
    if (w == "to" && j > 0) {
      std::size_t k = j;
      while (k > 0 && words[k - 1] != "from") --k;
      if (k == 0) continue;
      ComparisonSides c;
      for (std::size_t i = k; i < j; ++i)
        if (is_contrast_word(words[i])) c.left.push_back(words[i]);
      c.right = side_after(words, j + 1, 2);
      out.push_back(std::move(c));
    } else if (w == "over") {
      out.push_back({side_before(words, j, 2), side_after(words, j + 1, 2)});
    } else if ((w == "rather" && pair_follows && words[j + 1] == "than") ||
               (w == "instead" && pair_follows && words[j + 1] == "of")) {
      out.push_back({side_before(words, j, 2), side_after(words, j + 2, 2)});
    }
  }
  return out;
}

// The words the intent rules look for, each with the roles it plays.
enum IntentRole : std::uint16_t {
  kWork = 1 << 0,
  kHowOrExplain = 1 << 1,
  kPurposeWord = 1 << 2,
  kWhy = 1 << 3,
  kUseOrNeed = 1 << 4,
  kDrawbackWord = 1 << 5,
  kOther = 1 << 6,
  kThan = 1 << 7,
  kTradeOffWord = 1 << 8,
  kTestWord = 1 << 9,
  kFailureWord = 1 << 10,
};

const std::unordered_map<std::string_view, std::uint16_t>& intent_words() {
  return bv::built_once("question intent words", [] {
    std::unordered_map<std::string_view, std::uint16_t> words;
    auto add = [&](std::uint16_t role, std::initializer_list<std::string_view> list) {
      for (std::string_view w : list) words[w] |= role;
    };
    add(kWork, {"work", "works"});
    add(kHowOrExplain, {"how", "explain"});
    add(kPurposeWord, {"solve", "solves", "purpose"});
    add(kWhy, {"why"});
    add(kUseOrNeed, {"use", "need"});
    add(kDrawbackWord, {"avoid", "downside", "downsides", "drawback", "drawbacks", "disadvantage", "disadvantages",
                        "limitation", "limitations", "alternative", "alternatives"});
    add(kOther, {"other"});
    add(kThan, {"than"});
    add(kTradeOffWord, {"tradeoff", "tradeoffs", "trade-off", "trade-offs", "pros", "cons"});
    add(kTestWord, {"test", "tests", "testing"});
    add(kFailureWord, {"wrong", "fail", "fails", "failure", "failures", "break", "breaks", "bottleneck", "cause",
                       "causes"});
    return words;
  });
}

QuestionIntents intents_of(std::span<const std::string> words) {
  const auto& roles_of = intent_words();
  unsigned roles = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (const auto it = roles_of.find(words[i]); it != roles_of.end()) roles |= it->second;
    if (words[i] == "trade" && i + 1 < words.size() && (words[i + 1] == "off" || words[i + 1] == "offs"))
      roles |= kTradeOffWord;
  }
  auto has = [&](unsigned r) { return (roles & r) != 0; };
  QuestionIntents out;
  if (has(kWork) && has(kHowOrExplain)) out.insert(QuestionIntent::mechanism);
  if (has(kPurposeWord) || (has(kWhy) && has(kUseOrNeed))) out.insert(QuestionIntent::purpose);
  if (has(kDrawbackWord) || (has(kOther) && has(kThan))) out.insert(QuestionIntent::drawbacks);
  if (has(kTradeOffWord)) out.insert(QuestionIntent::trade_offs);
  if (has(kTestWord)) out.insert(QuestionIntent::testing);
  if (has(kFailureWord)) out.insert(QuestionIntent::failure);
  return out;
}

bool is_negation_word(std::string_view t) {
  return detection::in_table<kNegationWords>(t) || (t.size() >= 3 && t.ends_with("n't")) ||
         detection::in_table<kNegationsWithoutApostrophe>(t);
}

// y is an antonym prefix followed by exactly x, x of four bytes or more.
bool prefixed_form_of(std::string_view y, std::string_view x) {
  if (x.size() < 4 || !y.ends_with(x)) return false;
  return detection::in_table<ANTONYM_PREFIXES>(y.substr(0, y.size() - x.size()));
}

// "encode" and "decode": same length of five or more, same from the third
// byte on, one with "en" and the other with "de".
bool en_de_pair(std::string_view x, std::string_view y) {
  if (x.size() != y.size() || x.size() < 5 || x.substr(2) != y.substr(2)) return false;
  return (x.starts_with("en") && y.starts_with("de")) || (x.starts_with("de") && y.starts_with("en"));
}

bool has_prefixed_antonym(std::span<const std::string> da, std::span<const std::string> db) {
  for (const std::string& x : da)
    for (const std::string& y : db)
      if (prefixed_form_of(y, x) || prefixed_form_of(x, y) || en_de_pair(x, y)) return true;
  return false;
}

struct OppositeSide {
  std::uint32_t row_bit = 0;
  bool second = false;
};

// Every word of the opposite pairs with its row and side.
const std::unordered_map<std::string_view, OppositeSide>& opposite_words() {
  return bv::built_once("opposite pair words", [] {
    std::unordered_map<std::string_view, OppositeSide> words;
    for (std::size_t r = 0; r < OPPOSITE_PAIRS.size(); ++r) {
      const std::uint32_t bit = 1u << r;
      for (std::string_view w : OPPOSITE_PAIRS[r].first)
        if (!w.empty()) words.try_emplace(w, OppositeSide{bit, false});
      for (std::string_view w : OPPOSITE_PAIRS[r].second)
        if (!w.empty()) words.try_emplace(w, OppositeSide{bit, true});
    }
    return words;
  });
}
static_assert(OPPOSITE_PAIRS.size() <= 32, "one bit per row");

// Both texts mention a pair and they mention different sides of it.
bool opposite_sides(const ContrastText& a, const ContrastText& b) {
  const std::uint32_t mentioned = (a.opposite_first | a.opposite_second) & (b.opposite_first | b.opposite_second);
  const std::uint32_t differ = (a.opposite_first ^ b.opposite_first) | (a.opposite_second ^ b.opposite_second);
  return (mentioned & differ) != 0;
}

bool reversed_preference(std::span<const ComparisonSides> ca, std::span<const ComparisonSides> cb) {
  struct Only {
    Words left, right;
  };
  auto only = [](std::span<const ComparisonSides> cs) {
    std::vector<Only> out;
    for (const ComparisonSides& c : cs) out.push_back({missing_from(c.left, c.right), missing_from(c.right, c.left)});
    return out;
  };
  const auto oa = only(ca), ob = only(cb);
  for (const Only& x : oa)
    for (const Only& y : ob)
      if (share_any(x.left, y.right) && share_any(x.right, y.left)) return true;
  return false;
}

bool swapped_words(std::span<const std::string> a, std::span<const std::string> b) {
  if (a.size() != b.size()) return false;
  std::vector<std::size_t> d;
  for (std::size_t i = 0; i < a.size() && d.size() <= 2; ++i)
    if (a[i] != b[i]) d.push_back(i);
  if (d.size() != 2) return false;
  const std::size_t i = d[0], k = d[1];
  if (a[i] != b[k] || a[k] != b[i]) return false;
  return !(k == i + 2 && detection::in_table<COMPARISON_CONNECTORS>(a[i + 1]));
}

bool single_substitution(std::span<const std::string> a, std::span<const std::string> b) {
  if (a.size() != b.size()) return false;
  const Words wa = missing_from(a, b), wb = missing_from(b, a);
  if (wa.size() != 1 || wb.size() != 1) return false;
  return (detection::in_table<OPERATION_VERBS>(wa[0]) && detection::in_table<OPERATION_VERBS>(wb[0])) ||
         (detection::in_table<FEATURE_WORDS>(wa[0]) && detection::in_table<FEATURE_WORDS>(wb[0]));
}

}  // namespace

std::vector<std::string> contrast_tokens(std::string_view text) {
  return tokens_of(split_on_space_and_punctuation(text));
}

std::vector<ComparisonSides> comparison_sides(std::string_view text) {
  return comparisons_of(split_on_space_and_punctuation(text));
}

QuestionIntents question_intents(std::string_view text) { return intents_of(split_on_space_and_punctuation(text)); }

bool negation_parity(std::span<const std::string> tokens) {
  return std::count_if(tokens.begin(), tokens.end(), [](const std::string& t) { return is_negation_word(t); }) % 2 ==
         1;
}

bool negation_offset_by_prefix(std::span<const std::string> tokens_a, std::span<const std::string> tokens_b) {
  const bool a_even = !negation_parity(tokens_a);
  const std::span<const std::string> even = a_even ? tokens_a : tokens_b;
  const std::span<const std::string> odd = a_even ? tokens_b : tokens_a;
  for (const std::string& t : even) {
    for (std::string_view prefix : NEGATING_PREFIXES) {
      if (t.size() <= prefix.size() || !t.starts_with(prefix)) continue;
      const std::string_view stem = std::string_view(t).substr(prefix.size());
      for (const std::string& u : odd) {
        std::size_t j = 0, ps = 0, pu = 0;
        while (ps < stem.size() && pu < u.size()) {
          const Utf8Char cs = decode_utf8(stem, ps), cu = decode_utf8(u, pu);
          if (cs.cp != cu.cp) break;
          ++j;
          ps += cs.len;
          pu += cu.len;
        }
        const std::size_t m = std::min(stem.size(), u.size());
        if (m >= 4 && j >= std::max<std::size_t>(4, m - 2)) return true;
      }
    }
  }
  return false;
}

bool is_value_element(std::string_view token, std::span<const std::string> other_tokens) {
  const bool value = detail::has_ascii_digit(token) ||
                     token.find(' ') != std::string_view::npos || detection::in_table<kValueWords>(token);
  if (!value) return false;
  if (token == "1") return !holds(other_tokens, "a") && !holds(other_tokens, "an");
  if (token.size() >= 4 && token.starts_with("per ")) {
    return std::any_of(other_tokens.begin(), other_tokens.end(),
                       [](const std::string& t) { return t.size() >= 4 && t.starts_with("per "); });
  }
  return true;
}

ContrastText contrast_text(std::string_view text) {
  ContrastText out;
  out.words = split_on_space_and_punctuation(text);
  out.tokens = tokens_of(out.words);
  out.comparisons = comparisons_of(out.words);
  out.intents = intents_of(out.words);
  const auto& opposites = opposite_words();
  for (const std::string& t : out.tokens) {
    const auto it = opposites.find(t);
    if (it == opposites.end()) continue;
    (it->second.second ? out.opposite_second : out.opposite_first) |= it->second.row_bit;
  }
  return out;
}

bool is_contrasting_repeat(const ContrastText& earlier, const ContrastText& question) {
  const Words& a = earlier.tokens;
  const Words& b = question.tokens;
  if (opposite_sides(earlier, question)) return true;
  const Words da = missing_from(a, b), db = missing_from(b, a);
  const bool parity_a = negation_parity(a), parity_b = negation_parity(b);
  if (parity_a == parity_b && has_prefixed_antonym(da, db)) return true;
  if (reversed_preference(earlier.comparisons, question.comparisons)) return true;
  if (swapped_words(earlier.words, question.words)) return true;
  if (single_substitution(earlier.words, question.words)) return true;
  if (!earlier.intents.empty() && !question.intents.empty() && !earlier.intents.shares_any(question.intents))
    return true;
  if (parity_a != parity_b && !negation_offset_by_prefix(a, b)) return true;
  return std::any_of(da.begin(), da.end(), [&](const std::string& t) { return is_value_element(t, b); }) ||
         std::any_of(db.begin(), db.end(), [&](const std::string& t) { return is_value_element(t, a); });
}

bool is_contrasting_repeat(std::string_view earlier, std::string_view question) {
  return is_contrasting_repeat(contrast_text(earlier), contrast_text(question));
}

}  // namespace bv::core_algo

#include "core-algo/policy/live/clarify.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "core-algo/extract/answer_check_words.hpp"
#include "core-algo/policy/live/word_reductions.hpp"
#include "core-algo/policy/questions/turn_text.hpp"
#include "core-algo/text/unicode.hpp"

namespace bv::core_algo {

namespace {

constexpr std::array<std::string_view, 15> kSpokenFillers = {"so", "and", "no",    "yeah",  "okay",
                                                             "ok", "well", "um",   "uh",    "oh",
                                                             "sorry", "right", "actually", "er", "ah"};
constexpr std::array<std::string_view, 40> kQuestionStarters = {
    "what",  "what's", "whats", "how",   "how's", "why",    "when",  "where",    "which",   "who",
    "who's", "whom",   "whose", "is",    "are",   "was",    "were",  "do",       "does",    "did",
    "can",   "could",  "will",  "would", "should", "shall", "has",   "have",     "had",     "may",
    "might", "must",   "tell",  "describe", "explain", "walk", "give", "share",   "talk",    "please"};
constexpr std::array<std::string_view, 8> kWhWords = {"how", "who", "why", "which", "whose", "where", "what", "when"};

template <std::size_t N>
bool in(std::string_view w, const std::array<std::string_view, N>& list) {
  return std::ranges::find(list, w) != list.end();
}

bool has_kana(std::string_view s) {
  bool found = false;
  for_each_char(s, [&](char32_t c, std::size_t, std::size_t) {
    found = found || (c >= 0x3041 && c <= 0x309F) || (c >= 0x30A1 && c <= 0x30FA);
  });
  return found;
}

constexpr std::array<std::string_view, 22> kFragmentOpeners = {
    "on", "in", "at", "if", "with", "from", "just", "only", "when", "under", "given",
    "after", "during", "within", "across", "mainly", "mostly", "before", "without", "especially", "assuming", "for"};
constexpr std::array<std::string_view, 29> kClarificationMarkers = {
    "i mean", "i meant", "i should say", "i should have said", "specifically", "in particular", "particularly",
    "especially", "i'm thinking of", "i am thinking of", "i was thinking of", "i'm asking about",
    "i was asking about", "by the way", "to be clear", "to clarify", "keep in mind", "bear in mind", "assume",
    "assuming", "given", "rather than", "instead of", "not the", "not staging", "not production", "only",
    "just the", "without"};
constexpr std::array<std::string_view, 34> kLeadIns = {
    "sorry", "oh", "well", "um", "uh", "so", "no", "yeah", "actually", "and", "er", "ah",
    "right", "okay", "ok", "i mean", "i meant", "what i mean is", "what i meant is", "what i meant was",
    "i'm thinking of", "i am thinking of", "i was thinking of", "i'm asking about", "i am asking about",
    "i was asking about", "to be clear", "to clarify", "just to clarify", "more specifically", "specifically",
    "in particular", "particularly", "especially"};
constexpr std::array<std::string_view, 9> kTrailingTags = {"i mean", "i meant", "i should say", "i should have said",
                                                           "by the way", "of course", "specifically",
                                                           "in particular", "in that case"};
constexpr std::array<std::string_view, 33> kLowercaseOpenersOwn = {
    "on", "in", "at", "for", "with", "from", "just", "only", "under", "during", "within",
    "across", "mainly", "mostly", "without", "especially", "rather", "instead", "not", "the", "a", "an",
    "this", "that", "these", "those", "our", "your", "it's", "keep", "bear", "remote", "assume"};

bool any_in(std::span<const std::string> words, std::span<const std::string_view> list) {
  return std::ranges::any_of(words, [&](const std::string& w) { return std::ranges::find(list, w) != list.end(); });
}

// Case-insensitive match of a lower-case ASCII phrase at the start (or end)
// of s, by characters; returns the matched byte length.
std::optional<std::size_t> ci_prefix(std::string_view s, std::string_view phrase) {
  std::size_t i = 0;
  for (char pc : phrase) {
    if (i >= s.size()) return std::nullopt;
    const auto c = decode_utf8(s, i);
    const std::string lower = to_lowercase(s.substr(i, c.len));
    if (lower.size() != 1 || lower[0] != pc) return std::nullopt;
    i += c.len;
  }
  return i;
}
std::optional<std::size_t> ci_suffix(std::string_view s, std::string_view phrase) {
  std::size_t end = s.size();
  for (auto it = phrase.rbegin(); it != phrase.rend(); ++it) {
    if (end == 0) return std::nullopt;
    const auto c = decode_utf8_before(s, end);
    const std::string lower = to_lowercase(s.substr(end - c.len, c.len));
    if (lower.size() != 1 || lower[0] != *it) return std::nullopt;
    end -= c.len;
  }
  return end;
}

std::string_view trim_end_of(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}
std::string_view trim_final_punctuation(std::string_view s) {
  return trim_white_space(trim_end_of(trim_white_space(s), ",.!;"));
}

}  // namespace

bool contains_word_sequence(std::span<const std::string> words, std::string_view phrase) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const auto sp = phrase.find(' ', start);
    pieces.push_back(phrase.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  if (words.size() < pieces.size()) return false;
  for (std::size_t i = 0; i + pieces.size() <= words.size(); ++i) {
    if (std::equal(pieces.begin(), pieces.end(), words.begin() + static_cast<std::ptrdiff_t>(i))) return true;
  }
  return false;
}

std::optional<std::string_view> strip_leading_phrase(std::string_view s, std::string_view phrase) {
  const auto len = ci_prefix(s, phrase);
  if (!len) return std::nullopt;
  if (*len < s.size() && is_letter_or_digit(decode_utf8(s, *len).cp)) return std::nullopt;
  std::string_view rest = s.substr(*len);
  while (!rest.empty()) {
    const auto c = decode_utf8(rest, 0);
    if (!(is_white_space(c.cp) || c.cp == U',' || c.cp == U'-' || c.cp == U':')) break;
    rest.remove_prefix(c.len);
  }
  return rest;
}

std::optional<std::string> clarification_rewrite(std::string_view text, std::string_view pending,
                                                 bool conditional_clauses_allowed) {
  const auto words = collect_lower_words(text);
  const std::size_t n = words.size();
  if (n == 0) return std::nullopt;
  const bool loose = conditional_clauses_allowed && in(words[0], CONDITIONAL_OPENERS) && n >= 2 &&
                     !in(words[1], AUXILIARY_VERBS);
  if (n > 16) return std::nullopt;
  if (!loose && (has_question_opener_clause(text) || text.find('?') != std::string_view::npos)) return std::nullopt;
  for (std::size_t i = 0; i < n && i < 3; ++i) {
    if (in(words[i], TOPIC_CHANGE_WORDS)) return std::nullopt;
  }
  const bool marked = std::ranges::any_of(kClarificationMarkers,
                                          [&](std::string_view m) { return contains_word_sequence(words, m); });
  bool fragment;
  if (conditional_clauses_allowed) {
    fragment = in(words[0], CONDITIONAL_OPENERS) || (in(words[0], kFragmentOpeners) && !any_in(words, PERSONAL_PRONOUNS));
  } else {
    fragment = in(words[0], kFragmentOpeners) && n <= 8 && !any_in(words, PERSONAL_PRONOUNS);
  }
  if (!marked && !fragment) return std::nullopt;

  std::string_view s = trim_final_punctuation(text);
  for (;;) {
    const std::string_view before = s;
    for (const auto phrase : kLeadIns) {
      if (const auto rest = strip_leading_phrase(s, phrase)) s = *rest;
    }
    for (const auto tag : kTrailingTags) {
      const auto start = ci_suffix(s, tag);
      if (!start) continue;
      if (*start > 0 && is_letter_or_digit(decode_utf8_before(s, *start).cp)) continue;
      s = trim_end_of(trim_white_space_end(s.substr(0, *start)), " \t\n\r,-");
      s = trim_white_space_end(s);
      if (!s.empty()) s = trim_final_punctuation(s);
    }
    if (before == s) break;
  }

  std::string first;
  std::optional<std::string_view> rest;
  const auto ws = std::ranges::find_if(s, [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
  first = std::string(s.substr(0, static_cast<std::size_t>(ws - s.begin())));
  if (ws != s.end()) rest = s.substr(static_cast<std::size_t>(ws - s.begin()) + 1);
  std::string w = to_lowercase(first);
  const auto keep = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '\'' || (c & 0x80); };
  while (!w.empty() && !keep(w.front())) w.erase(w.begin());
  while (!w.empty() && !keep(w.back())) w.pop_back();
  if (!first.empty() && (in(w, CONDITIONAL_OPENERS) || in(w, kLowercaseOpenersOwn) || in(w, PERSONAL_PRONOUNS))) {
    const auto c = decode_utf8(first, 0);
    first = to_lowercase(first.substr(0, c.len)) + first.substr(c.len);
  }
  std::string phrase = rest ? first + " " + std::string(*rest) : first;

  const auto terms = content_terms(phrase);
  const auto pending_terms = content_terms(pending);
  if (terms.empty()) return std::nullopt;
  if (!pending_terms.empty() && std::ranges::all_of(terms, [&](const std::string& t) {
        return std::ranges::find(pending_terms, t) != pending_terms.end();
      })) {
    return std::nullopt;
  }
  return phrase;
}

bool is_wh_word(std::string_view word) { return in(word, kWhWords); }

bool has_auxiliary_verb(std::span<const std::string> words) {
  return std::ranges::any_of(words, [](const std::string& w) { return in(w, AUXILIARY_VERBS); });
}

std::optional<std::string> clarification_question_shape(std::string_view text, std::string_view pending) {
  const std::string_view p = trim_white_space(pending);
  if (p.ends_with('?')) return std::nullopt;
  if (has_kana(p) || has_kana(text)) return std::nullopt;
  const auto words = collect_lower_words(text);
  if (words.empty() || words.size() > 12) return std::nullopt;
  const std::string& first = words.front();
  if (in(first, CONDITIONAL_OPENERS) || in(first, TOPIC_CHANGE_WORDS) || in(first, PERSONAL_PRONOUNS) ||
      in(first, kSpokenFillers)) {
    return std::nullopt;
  }
  if (in(first, kQuestionStarters)) {
    const auto pending_words = collect_lower_words(p);
    if (pending_words.empty() || !is_wh_word(pending_words.front())) return std::nullopt;
    if (!in(first, AUXILIARY_VERBS)) return std::nullopt;
    if (has_auxiliary_verb(std::span<const std::string>(pending_words).subspan(1))) return std::nullopt;
  }
  std::string_view left = p;
  while (!left.empty() && (left.back() == '.' || left.back() == '!' || left.back() == ',')) left.remove_suffix(1);
  left = trim_white_space_end(left);
  const std::string_view t = trim_white_space(text);
  if (left.empty() || t.empty()) return std::nullopt;
  std::string out(left);
  out += ' ';
  out += t;
  if (!(t.ends_with('?') || t.ends_with('.') || t.ends_with('!'))) out += '.';
  return out;
}

}  // namespace bv::core_algo

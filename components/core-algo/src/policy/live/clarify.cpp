#include "core-algo/policy/live/clarify.hpp"

#include <algorithm>

#include "core-algo/extract/answer_check_words.hpp"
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

}  // namespace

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

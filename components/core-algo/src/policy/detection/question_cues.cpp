#include "core-algo/policy/detection/question_cues.hpp"

#include <string>
#include <vector>

#include "core-algo/policy/detection/detection_words.hpp"
#include "core-algo/policy/detection/word_tables.hpp"
#include "core-algo/text/unicode.hpp"

namespace bv::core_algo {

using namespace detection;

namespace {

// After a wish («i want», «i'd like»): an article, or "to" and a learning verb.
bool purpose_follows(std::span<const std::string_view> r, std::size_t p) {
  if (p >= r.size()) return false;
  if (r[p] == "a" || r[p] == "an") return true;
  return r[p] == "to" && p + 1 < r.size() && in_table<LEARNING_VERBS>(r[p + 1]);
}

}  // namespace

bool has_indirect_question_cue(std::span<const std::string_view> words) {
  auto r = drop_leading(words, [](std::string_view w) { return in_table<CUE_FILLERS>(w); });
  if (r.size() < 2) return false;
  if ((r[0] == "im" || r[0] == "i'm") && in_table<CURIOSITY_WORDS>(r[1])) return true;
  if (r[0] == "i" && (r[1] == "wonder" || r[1] == "wondered")) return true;
  if (r.size() >= 3 && r[0] == "i" &&
      ((r[1] == "am" && in_table<CURIOSITY_WORDS>(r[2])) || (r[1] == "was" && r[2] == "wondering")))
    return true;
  if (r[0] == "i" && (r[1] == "want" || r[1] == "wanted")) return purpose_follows(r, 2);
  if (r[0] == "i" && r[1] == "would" && r.size() >= 3 && (r[2] == "like" || r[2] == "love"))
    return purpose_follows(r, 3);
  if ((r[0] == "i'd" || r[0] == "id") && (r[1] == "like" || r[1] == "love")) return purpose_follows(r, 2);
  return false;
}

bool is_conditional_embedded_question(std::span<const std::string_view> words) {
  const std::size_t n = words.size();
  if (n < 4 || words[0] != "if") return false;
  for (std::size_t i = 2; i <= n - 2; ++i)
    if (in_table<QUESTION_WORDS>(words[i]) &&
        (in_table<QUESTION_AUXILIARIES>(words[i + 1]) || words[i + 1] == "happens"))
      return true;
  return false;
}

bool is_copula_statement(std::span<const std::string_view> words) {
  if (words.size() < 2 || !in_table<COPULAS>(words[0])) return false;
  const std::string_view second = words[1];
  if (second == "like") return true;
  for (std::string_view ending : CONTRACTION_ENDINGS)
    if (second.ends_with(ending)) return true;
  return second.size() >= 5 && second.ends_with("ed");
}

bool is_lets_suppose(std::span<const std::string_view> words) {
  return words.size() >= 3 && (words[0] == "lets" || words[0] == "let's") && in_table<SUPPOSITION_VERBS>(words[1]);
}

bool is_possessive_word(std::string_view word) { return (word.size() >= 2 && word.ends_with("'s")) || word == "its"; }

bool starts_with_misheard_write(std::string_view text) {
  DetectionWords w = leading_raw_words(text, 3);
  if (w.size() < 3) return false;
  if (w[0] == "right") return in_table<WRITE_OBJECTS>(w[1]);
  return w[0] == "ride" && (w[1] == "a" || w[1] == "an");
}

bool starts_with_i_will_you(std::string_view text) {
  DetectionWords w = leading_raw_words(text, 4);
  return w.size() >= 4 && w[0] == "i" && w[1] == "will" && w[2] == "you";
}

bool has_tell_me_cue(std::string_view text) {
  constexpr std::size_t kLastStart = 3;
  DetectionWords w = leading_clean_words(text, kLastStart + 3);
  for (std::size_t i = 0; i <= kLastStart && i + 2 < w.size(); ++i)
    if (w[i] == "tell" && w[i + 1] == "me" && in_table<TELL_ME_TOPICS>(w[i + 2])) return true;
  return false;
}

namespace {

bool is_versus_word(std::string_view w) {
  if (w.size() != 2 && w.size() != 6) return false;
  const std::string lower = to_lowercase(w);
  return lower == "vs" || lower == "versus";
}

}  // namespace

bool is_versus_choice(std::span<const std::string_view> words) {
  std::size_t at = 0;
  while (at < words.size() && !is_versus_word(words[at])) ++at;
  if (at == words.size() || at < 1 || at > 4) return false;
  const std::size_t after = words.size() - at - 1;
  if (after < 1 || after > 4) return false;
  for (std::string_view w : words)
    if (in_table<VERSUS_STATEMENT_WORDS>(to_lowercase(w))) return false;
  return true;
}

bool has_text_after_question_mark(std::string_view text) {
  const std::size_t q = text.find('?');
  if (q == std::string_view::npos) return false;
  bool found = false;
  for_each_char(text.substr(q + 1), [&](char32_t c, std::size_t, std::size_t) {
    if (is_letter_or_digit(c)) found = true;
  });
  return found;
}

}  // namespace bv::core_algo

#include "core-algo/policy/detection/inverted_questions.hpp"

#include <algorithm>
#include <array>

#include "core-algo/policy/detection/detection_words.hpp"
#include "core-algo/policy/detection/word_tables.hpp"
#include "core-algo/text/unicode.hpp"

namespace bv::core_algo {

using namespace detection;

namespace {

bool ends_with_break_mark(std::string_view piece) {
  if (piece.empty()) return false;
  const char c = piece.back();
  return c == ',' || c == '.' || c == '!' || c == ':' || c == ';';
}

bool is_any_auxiliary(std::string_view w) {
  return in_table<QUESTION_AUXILIARIES>(w) || in_table<NEGATED_AUXILIARIES>(w);
}

bool in_range(std::span<const std::string_view> w, std::size_t from, std::size_t to, auto pred) {
  for (std::size_t k = from; k < to && k < w.size(); ++k)
    if (pred(w[k])) return true;
  return false;
}

}  // namespace

InversionWords inversion_words(std::string_view text) {
  InversionWords out;
  out.lower = to_lowercase(text);
  DetectionWords words;
  std::vector<bool> breaks;
  bool pending = false;
  for (std::string_view piece : raw_words(out.lower)) {
    std::string_view word = clean_word(piece);
    if (!word.empty()) {
      breaks.push_back(!words.empty() && pending);
      words.push_back(word);
      pending = false;
    }
    pending = pending || ends_with_break_mark(piece);
  }
  // A dropped stutter hands its break flag on to the word it stood before.
  bool carried = false;
  std::size_t next_kept = 0;
  std::vector<std::size_t> kept = stutter_kept_indices(words);
  for (std::size_t i = 0; i < words.size(); ++i) {
    carried = carried || breaks[i];
    if (next_kept < kept.size() && kept[next_kept] == i) {
      out.words.push_back(words[i]);
      out.breaks.push_back(carried);
      carried = false;
      ++next_kept;
    }
  }
  return out;
}

bool is_past_tense_verb(std::string_view word) {
  return (word.size() >= 4 && word.ends_with("ed")) || in_table<IRREGULAR_PAST_VERBS>(word);
}

bool is_second_person_word(std::string_view word) { return in_table<SECOND_PERSON_WORDS>(word); }

bool is_inverted_at(std::span<const std::string_view> w, std::size_t i) {
  if (i + 1 >= w.size() || !is_any_auxiliary(w[i])) return false;
  const std::string_view aux = w[i];
  const std::string_view s = w[i + 1];
  bool subject;
  if (aux == "do" || aux == "does" || aux == "did")
    subject = in_table<PERSONAL_SUBJECTS>(s);
  else if (aux == "has" || aux == "have" || aux == "had")
    subject = in_table<PERFECT_SUBJECTS>(s);
  else
    subject = in_table<PERSONAL_SUBJECTS>(s) || in_table<POINTING_SUBJECTS>(s);
  if (!subject) return false;
  // «do you know» asks; «can you know» and «don't you know» do not.
  if (s == "you" && i + 2 < w.size() && w[i + 2] == "know") return aux == "do" || aux == "does" || aux == "did";
  return true;
}

bool is_wh_inversion_at(std::span<const std::string_view> w, std::size_t wh, std::size_t j) {
  if (!is_inverted_at(w, j)) return false;
  for (std::size_t k = wh + 1; k < j; ++k) {
    const std::string_view x = w[k];
    if (in_table<CLAUSE_SUBJECTS>(x) || in_table<SECOND_PERSON_WORDS>(x) || is_any_auxiliary(x) || x == "this" ||
        x == "that" || x == "there" || in_table<GAP_VERBS>(x) || is_past_tense_verb(x))
      return false;
  }
  return true;
}

bool has_ask_cue_before(std::span<const std::string_view> w, std::size_t i) {
  const std::size_t end = std::min(i, w.size());
  const std::size_t from = i >= 4 ? i - 4 : 0;
  for (std::size_t k = from; k < end; ++k) {
    if (in_table<ASK_VERBS>(w[k])) return true;
    if (k + 2 < end && w[k] == "wanted" && w[k + 1] == "to" &&
        (w[k + 2] == "know" || w[k + 2] == "find" || w[k + 2] == "understand"))
      return true;
  }
  return false;
}

namespace {

// A question word followed, one to three words on, by an inverted auxiliary.
bool has_wh_inversion_from(std::span<const std::string_view> w, std::size_t p) {
  const std::size_t n = w.size();
  if (n < 2) return false;
  const std::size_t last = std::min(p + 4, n - 2);
  for (std::size_t j = p + 2; j <= last; ++j)
    if (is_wh_inversion_at(w, p, j)) return true;
  return false;
}

bool clause_test(std::span<const std::string_view> w, std::size_t p) {
  if (is_inverted_at(w, p)) return true;
  if (p >= w.size() || !in_table<QUESTION_WORDS>(w[p])) return false;
  if (w[p] != "which" && p + 1 < w.size() && in_table<QUESTION_AUXILIARIES>(w[p + 1])) return true;
  return has_wh_inversion_from(w, p);
}

constexpr std::array<std::array<std::string_view, 4>, 10> kWhIdioms{{
    {"what", "do", "you", "say"},
    {"what", "do", "you", "call"},
    {"what", "is", "it", "again"},
    {"what", "was", "it", "again"},
    {"what", "is", "it", "called"},
    {"what", "was", "it", "called"},
    {"what", "is", "the", "word"},
    {"what", "was", "the", "word"},
    {"how", "do", "you", "call"},
    {"how", "do", "you", "say"},
}};

bool is_wh_idiom_at(std::span<const std::string_view> w, std::size_t p) {
  if (p + 3 < w.size())
    for (const auto& idiom : kWhIdioms)
      if (std::equal(idiom.begin(), idiom.end(), w.begin() + static_cast<std::ptrdiff_t>(p))) return true;
  return p + 2 < w.size() && (w[p] == "whats" || w[p] == "what's") && w[p + 1] == "it" && w[p + 2] == "called";
}

// A question word inside the turn asked of the listener («I'm curious what
// would you do»), unless it reports, quotes or names what was asked.
bool embedded_second_person_question(std::span<const std::string_view> w, std::size_t c) {
  const std::size_t n = w.size();
  for (std::size_t p = c + 1; p < n; ++p) {
    if (!in_table<QUESTION_WORDS>(w[p])) continue;
    if (!is_inverted_at(w, p + 1) && !has_wh_inversion_from(w, p)) continue;
    if (is_wh_idiom_at(w, p)) continue;
    if (in_table<KNOWLEDGE_FRAME_WORDS>(w[p - 1])) continue;
    const std::size_t window = p >= 5 ? p - 5 : 0;
    if (in_range(w, window, p, [](std::string_view x) { return in_table<REPORTED_SPEECH_VERBS>(x); })) continue;
    bool quotative = false;
    for (std::size_t k = std::max<std::size_t>(1, p >= 4 ? p - 4 : 0); k < p; ++k)
      if (w[k] == "like" && in_table<QUOTATIVE_SUBJECTS>(w[k - 1])) quotative = true;
    if (quotative || has_ask_cue_before(w, p)) continue;
    if (in_range(w, p + 1, std::min(p + 7, n), is_second_person_word)) return true;
  }
  return false;
}

bool right_tag(std::span<const std::string_view> w) {
  const std::size_t n = w.size();
  if (n < 4 || w[n - 1] != "right") return false;
  const std::size_t from = n >= 6 ? n - 6 : 0;
  if (in_range(w, from, n - 1, [](std::string_view x) { return in_table<RIGHT_TAG_VERBS>(x); })) return false;
  return !in_table<RIGHT_TAG_EXCLUSIONS>(w[n - 2]);
}

bool negative_statement_tag(std::span<const std::string_view> w) {
  const std::size_t n = w.size();
  if (n < 4) return false;
  const bool negated =
      in_range(w, 0, n, [](std::string_view x) { return x == "not" || x == "never" || x.ends_with("n't"); });
  if (!negated || !in_table<TAG_AUXILIARIES>(w[n - 2]) || !in_table<TAG_SUBJECTS>(w[n - 1])) return false;
  if (w[n - 1] == "it" && (w[n - 2] == "do" || w[n - 2] == "does" || w[n - 2] == "did")) return false;
  return !in_table<TAG_BLOCKERS>(w[n - 3]);
}

bool question_phrase_at(std::span<const std::string_view> w, std::size_t p, bool clause_start) {
  if (p + 2 >= w.size()) return false;
  const std::string_view a = w[p], b = w[p + 1], x = w[p + 2];
  if ((a == "did" || a == "do") && b == "you" && in_table<DO_YOU_VERBS>(x)) return true;
  if (a == "have" && b == "you" && in_table<HAVE_YOU_PARTICIPLES>(x) && (p == 0 || w[p - 1] != "what")) return true;
  if ((a == "what" || a == "how") && b == "about" && (x == "you" || x == "your" || x == "yours" || x == "yourself"))
    return true;
  if (a == "what" && b == "of" && (x == "you" || x == "yourself")) return true;
  return clause_start && a == "what" &&
         (b == "if" || ((b == "happens" || b == "happened") && in_table<HAPPEN_FOLLOWERS>(x)));
}

bool negated_end_tag(std::span<const std::string_view> w) {
  static constexpr std::array<std::string_view, 8> kTagPronouns{"i", "it", "we", "he", "you", "she", "they", "there"};
  const std::size_t n = w.size();
  return n >= 4 && std::find(kTagPronouns.begin(), kTagPronouns.end(), w[n - 1]) != kTagPronouns.end() &&
         in_table<NEGATED_AUXILIARIES>(w[n - 2]);
}

bool has_lowercase_letter(std::string_view text) {
  bool found = false;
  for_each_char(text, [&](char32_t c, std::size_t, std::size_t) {
    if (is_lowercase(c)) found = true;
  });
  return found;
}

}  // namespace

bool detect_inverted_question(std::string_view text, bool statement_frame) {
  if (text.find('?') != std::string_view::npos) return false;
  const InversionWords iw = inversion_words(text);
  const std::span<const std::string_view> w = iw.words;
  const std::size_t n = w.size();
  std::size_t c = 0;
  while (c < n && in_table<INVERSION_LEAD_FILLERS>(w[c])) ++c;
  // Clause starts lie after the first content word: after a break mark or a
  // clause-break filler. Rules E and H count the first content word too.
  std::vector<bool> starts(n, false);
  for (std::size_t p = c + 1; p < n; ++p) starts[p] = iw.breaks[p] || in_table<CLAUSE_BREAK_FILLERS>(w[p - 1]);
  auto clause_start = [&](std::size_t p) { return p < n && starts[p]; };

  if (!statement_frame && c < n && clause_test(w, c)) return true;  // A
  for (std::size_t p = c + 1; p < n; ++p)                           // B
    if (clause_start(p) && clause_test(w, p)) return true;
  if (embedded_second_person_question(w, c)) return true;  // C
  for (std::size_t i = 0; i + 2 < n; ++i) {                // D
    if ((w[i] == "is" || w[i] == "are") && w[i + 1] == "there" && in_table<EXISTENCE_OBJECTS>(w[i + 2])) return true;
    if (in_table<YOU_QUESTION_AUXILIARIES>(w[i]) && w[i + 1] == "you" && in_table<YOU_QUESTION_VERBS>(w[i + 2]))
      return true;
  }
  for (std::size_t p = c; p + 1 < n; ++p)  // E
    if ((p == c || clause_start(p)) && w[p] == "any" && in_table<OPEN_FLOOR_NOUNS>(w[p + 1])) return true;
  if (right_tag(w) || negative_statement_tag(w)) return true;  // F, G
  for (std::size_t p = 0; p + 2 < n; ++p)                      // H
    if (question_phrase_at(w, p, p >= c && (p == c || clause_start(p)))) return true;
  if (negated_end_tag(w)) return true;  // I
  // J: a trailing "or" offers a choice, unless the whole turn is shouted
  // in capitals (then it counts only through the rules above).
  return n >= 4 && w[n - 1] == "or" && has_lowercase_letter(text);
}

}  // namespace bv::core_algo

#include "core-algo/policy/questions/turn_text.hpp"

#include <array>

#include "core-algo/policy/detection/detection_words.hpp"
#include "core-algo/policy/detection/word_tables.hpp"
#include "core-algo/text/trims.hpp"
#include "core-algo/text/unicode.hpp"

namespace bv::core_algo {
namespace {

using detection::in_table;
using Sv = std::string_view;

constexpr auto SENTENCE_END_EXCEPTIONS =
    std::to_array<Sv>({"mr", "ms", "dr", "vs", "no", "mrs", "etc", "e.g", "i.e", "approx"});
constexpr auto TURN_QUESTION_OPENERS = std::to_array<Sv>(
    {"what",  "how",   "why",    "when",  "where",  "which", "who",   "whom",    "whose",   "is",
     "are",   "was",   "were",   "am",    "do",     "does",  "did",   "can",     "could",   "would",
     "should", "will", "shall",  "may",   "might",  "must",  "have",  "has",     "had",     "isn't",
     "aren't", "don't", "doesn't", "didn't", "can't", "couldn't", "wouldn't", "shouldn't", "won't"});
static_assert(TURN_QUESTION_OPENERS.size() == 39);
constexpr auto TRAILING_COURTESY_WORDS = std::to_array<Sv>({"um", "uh", "ok", "okay", "right", "please", "thanks"});
constexpr auto CLAUSE_LEAD_INS =
    std::to_array<Sv>({"so", "ok", "um", "uh", "and", "but", "okay", "well", "then", "right"});
constexpr auto OPEN_REQUEST_VERBS = std::to_array<Sv>({"define", "describe", "explain", "compare"});
constexpr auto OBJECT_REQUEST_VERBS = std::to_array<Sv>({"teach", "give", "tell", "show", "walk", "send"});
constexpr auto FUNCTION_WORDS = std::to_array<Sv>(
    {"a",     "an",      "the",    "of",     "in",    "on",     "at",     "to",    "for",     "from",  "with",
     "by",    "about",   "into",   "onto",   "between", "than", "like",   "as",    "over",    "under", "through",
     "without", "within", "after", "before", "during", "via",   "per",    "and",   "or",      "but",   "nor",
     "if",    "because", "so",     "that",   "when",  "while",  "whether", "although", "though", "unless", "until",
     "is",    "are",     "was",    "were",   "be",    "been",   "being",  "am",    "do",      "does",  "did",
     "can",   "could",   "would",  "should", "will",  "shall",  "may",    "might", "must",    "have",  "has",
     "had",   "what",    "how",    "why",    "where", "which",  "who",    "whom",  "whose",   "my",    "your",
     "our",   "their",   "his",    "her",    "its",   "this",   "these",  "those", "very",    "more",  "most",
     "not",   "some",    "any",    "each",   "every"});
static_assert(FUNCTION_WORDS.size() == 93);
constexpr auto STRANDED_PREPOSITIONS = std::to_array<Sv>(
    {"of", "in", "on", "at", "to", "by", "as", "for", "via", "per", "from", "with", "into", "onto", "than", "over",
     "about", "under", "after", "within", "before", "during", "between", "through", "without"});
static_assert(STRANDED_PREPOSITIONS.size() == 25);
constexpr auto WH_WORDS = std::to_array<Sv>({"how", "why", "who", "where", "which", "whose", "what", "when", "whom"});
constexpr auto PERSONAL_PRONOUNS =
    std::to_array<Sv>({"i", "we", "he", "it", "me", "us", "you", "she", "him", "they", "them"});
constexpr auto AUXILIARY_VERBS = std::to_array<Sv>({"is",   "am",   "be",   "do",   "was",  "are",  "did",   "can",
                                                    "has",  "had",  "may",  "were", "been", "does", "will",  "must",
                                                    "have", "could", "would", "shall", "might", "should"});
static_assert(AUXILIARY_VERBS.size() == 22);
constexpr auto DEMONSTRATIVES = std::to_array<Sv>({"that", "this", "these", "those"});
constexpr auto DO_FORMS = std::to_array<Sv>({"do", "did", "does", "done", "doing"});
constexpr auto COPULA_FORMS = std::to_array<Sv>({"is", "was", "are", "were"});
constexpr auto CONDITIONAL_CONTRACTIONS = std::to_array<Sv>({"i'd", "we'd", "would", "you'd", "they'd"});

Sv stem(Sv word) { return word.substr(0, word.find('\'')); }

bool is_sentence_stop(char32_t c) { return c == U'.' || c == U'!'; }

// The first raw word, trimmed to letters, digits and the ASCII apostrophe, lowercased.
std::string first_turn_word(Sv text) {
  std::size_t pos = 0;
  return to_lowercase(trim_to_alnum_apostrophe(next_raw_word(text, pos)));
}

}  // namespace

std::vector<std::string> turn_words(Sv text) {
  std::vector<std::string> out;
  for (Sv raw : raw_words(text)) {
    Sv t = trim_to_alnum_apostrophe(raw);
    if (!t.empty()) out.push_back(to_lowercase(t));
  }
  return out;
}

bool turn_ends_sentence(Sv text) {
  Sv t = trim_white_space_end(text);
  if (t.empty()) return false;
  const Utf8Char last = decode_utf8_before(t, t.size());
  if (last.cp == U'?' || last.cp == U'!' || last.cp == U'\u3002' || last.cp == U'\uFF01' || last.cp == U'\uFF1F')
    return true;
  if (last.cp != U'.') return false;
  Sv before = trim_white_space_end(t.substr(0, t.size() - 1));
  if (before.empty()) return false;
  if (is_ascii_digit(static_cast<unsigned char>(before.back()))) return false;
  std::size_t start = before.size();
  while (start > 0) {
    const Utf8Char c = decode_utf8_before(before, start);
    if (is_white_space(c.cp)) break;
    start -= c.len;
  }
  std::string word(before.substr(start));
  for (char& ch : word)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return !in_table(SENTENCE_END_EXCEPTIONS, word);
}

std::string punctuate_as_question(Sv text) {
  Sv t = trim_white_space_end(text);
  const bool ends_period = !t.empty() && t.back() == '.';
  const bool ellipsis = t.size() >= 2 && t[t.size() - 2] == '.';
  if (ends_period && !ellipsis && in_table(TURN_QUESTION_OPENERS, first_turn_word(t)))
    return std::string(t.substr(0, t.size() - 1)) + "?";
  return std::string(t);
}

bool has_question_opener_clause(Sv text) {
  if (const std::size_t q = text.rfind('?'); q != Sv::npos) {
    for (Sv raw : raw_words(text.substr(q + 1))) {
      Sv bare = trim_to_alnum(raw);
      if (bare.empty()) continue;
      if (!in_table(TRAILING_COURTESY_WORDS, to_lowercase(bare))) return false;
    }
    return true;
  }
  Sv t = trim_white_space_end(text);
  while (!t.empty() && is_sentence_stop(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  if (const std::size_t stop = t.find_last_of(".!"); stop != Sv::npos) t = t.substr(stop + 1);
  for (const std::string& w : turn_words(t)) {
    if (in_table(CLAUSE_LEAD_INS, w)) continue;
    return in_table(TURN_QUESTION_OPENERS, w);
  }
  return false;
}

bool ends_on_open_request(Sv text) {
  const std::vector<std::string> w = turn_words(text);
  if (w.empty()) return false;
  const std::string& last = w.back();
  if (w.size() >= 2 && last.size() == 2)
    return (last == "me" || last == "us") && in_table(OBJECT_REQUEST_VERBS, w[w.size() - 2]);
  return in_table(OPEN_REQUEST_VERBS, last);
}

bool ends_on_function_word(Sv text) {
  const std::vector<std::string> w = turn_words(text);
  const std::size_t n = w.size();
  if (n == 0) return true;
  const std::string& L = w[n - 1];
  if (!in_table(FUNCTION_WORDS, L)) return false;
  if (n < 3) return true;
  const std::string& P = w[n - 2];
  const std::string& T = w[n - 3];

  bool asked = false;
  for (std::size_t i = 0; i + 1 < n; ++i)
    if (in_table(WH_WORDS, stem(w[i]))) asked = true;

  bool close_question = false;
  const std::size_t t_index = n - 3;
  for (std::size_t back = 0; back <= 3 && back <= t_index; ++back) {
    const std::size_t j = t_index - back;
    if (!in_table(WH_WORDS, stem(w[j]))) continue;
    close_question = true;
    for (std::size_t k = j + 1; k <= t_index; ++k)
      if (in_table(PERSONAL_PRONOUNS, w[k]) || in_table(AUXILIARY_VERBS, w[k])) close_question = false;
    break;
  }

  bool complete = false;
  if (in_table(STRANDED_PREPOSITIONS, L)) {
    complete = asked && (in_table(PERSONAL_PRONOUNS, P) ||
                         (P.size() >= 5 && P.ends_with("ing") && in_table(PERSONAL_PRONOUNS, T)));
  } else if (in_table(DEMONSTRATIVES, L)) {
    complete = in_table(STRANDED_PREPOSITIONS, P) || P == "like" || in_table(DO_FORMS, P) ||
               (close_question && in_table(COPULA_FORMS, P));
  } else if (L == "like") {
    if (P == "i'd" || (in_table(PERSONAL_PRONOUNS, P) && in_table(CONDITIONAL_CONTRACTIONS, T))) {
      complete = false;
    } else if (P == "i" || P == "you" || P == "they" || P == "we") {
      complete = true;
    } else {
      std::size_t last_what = n;
      for (std::size_t i = 0; i + 1 < n; ++i)
        if (w[i] == "what" || w[i].starts_with("what'")) last_what = i;
      if (last_what != n) {
        complete = !in_table(FUNCTION_WORDS, P);
        for (std::size_t i = last_what; i + 1 < n; ++i)
          if (w[i] == "or" || w[i] == "and" || w[i] == "but") complete = false;
      }
    }
  } else if (L == "why" || L == "how") {
    complete = P == "and" || P == "or" || P == "but";
  }
  return !complete;
}

bool looks_like_complete_sentence(Sv text) {
  Sv t = trim_white_space(text);
  if (utf8_char_count(t) < 10) return false;
  const char32_t last = decode_utf8_before(t, t.size()).cp;
  return last == U'.' || last == U'!' || last == U'?' || last == U'`' || last == U')';
}

}  // namespace bv::core_algo

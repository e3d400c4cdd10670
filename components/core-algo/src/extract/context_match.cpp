#include "core-algo/extract/context_match.hpp"

#include <algorithm>
#include <vector>

#include "core-algo/policy/live/word_reductions.hpp"
#include "core-algo/text/coverage.hpp"
#include "core-algo/text/unicode.hpp"
#include "core-algo/words/word_tests.hpp"
#include "text/pieces.hpp"

namespace bv::core_algo {

namespace {

constexpr std::array<std::string_view, 7> kQuantityWords = {"cap", "long", "many", "much", "often", "limit", "number"};
constexpr std::array<std::string_view, 29> kQuestionNumberWords = {
    "one",    "two",   "six",    "ten",     "four",   "five",  "nine",  "three", "seven",  "eight",
    "eleven", "twelve", "first", "second",  "third",  "fourth", "fifth", "sixth", "seventh", "eighth",
    "ninth",  "tenth", "cap",    "long",    "many",   "much",  "often", "limit", "number"};
constexpr std::array<std::string_view, 11> kNotCoreWords = {"one",  "two",  "four",  "five",  "three", "long",
                                                            "many", "much", "often", "limit", "number"};
constexpr std::array<std::string_view, 6> kHeadingOpeners = {"what", "when", "where", "why", "how", "who"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view w) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

bool is_content_word(std::string_view w) { return utf8_char_count(w) >= 3 && !listed(QUESTION_STOPWORDS, w); }


// Both texts hold at least five bytes here.
bool boundary_at_5(std::string_view s) { return s.size() == 5 || (static_cast<unsigned char>(s[5]) & 0xC0) != 0x80; }

bool is_upper_letter(char32_t c) { return is_ascii_upper(c) || is_uppercase(c); }

using detail::has_ascii_digit;

// Whether word[from..] splits into pieces that are prefixes of terms[i],
// terms[i+1], ...; `failed` remembers (offset, term) states already refuted,
// so a long word against many terms stays polynomial.
bool prefixes_from(std::string_view word, std::size_t from, std::span<const std::string> terms, std::size_t i,
                   std::vector<char>& failed) {
  if (i >= terms.size()) return false;
  char& known_bad = failed[from * terms.size() + i];
  if (known_bad) return false;
  std::string_view rest = word.substr(from);
  if (std::string_view(terms[i]).starts_with(rest)) return true;
  for (std::size_t len = 1; len < rest.size(); ++len) {
    if (std::string_view(terms[i]).starts_with(rest.substr(0, len)) && prefixes_from(word, from + len, terms, i + 1, failed))
      return true;
  }
  known_bad = 1;
  return false;
}

}  // namespace

std::string_view stem_word(std::string_view word) {
  if (utf8_char_count(word) <= 4) return word;
  std::string_view stem = word.substr(0, light_stem(word).size());
  if (stem.ends_with('e')) stem.remove_suffix(1);
  return stem;
}

bool is_abbreviation_of(std::string_view word, std::span<const std::string> terms) {
  if (terms.empty()) return false;
  std::vector<char> failed((word.size() + 1) * terms.size(), 0);
  for (std::size_t len = 1; len < word.size(); ++len) {
    if (std::string_view(terms[0]).starts_with(word.substr(0, len)) && prefixes_from(word, len, terms, 1, failed))
      return true;
  }
  return false;
}

bool word_matches_terms(std::string_view word, std::span<const std::string> terms) {
  for (const std::string& t : terms) {
    std::string_view term = t;
    if (word == term || stem_word(word) == stem_word(term)) return true;
    if (utf8_char_count(word) >= 5 && utf8_char_count(term) >= 5 && boundary_at_5(word) && boundary_at_5(term) &&
        word.substr(0, 5) == term.substr(0, 5))
      return true;
    if (word.size() >= 4 && word.size() < term.size() && term.starts_with(word)) return true;
  }
  const bool short_lower =
      word.size() >= 2 && word.size() <= 5 && std::all_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  if (short_lower) {
    for (std::size_t b = 0; b < terms.size(); ++b) {
      if (is_abbreviation_of(word, terms.subspan(b))) return true;
    }
  }
  return false;
}

bool faq_words_cover(const QuestionWords& question_words, std::string_view faq_question,
                     std::string_view heading_lines) {
  const std::vector<std::string> ef = alphanumeric_words(faq_question);
  const std::vector<std::string> eh = alphanumeric_words(heading_lines);
  std::size_t matched = 0;
  bool all = true;
  for (const std::string& w : question_words) {
    if (!is_content_word(w)) continue;
    if (word_matches_terms(w, ef)) {
      ++matched;
    } else if (!word_matches_terms(w, eh)) {
      all = false;
    }
  }
  return matched >= 2 && all;
}

bool faq_question_matches(std::string_view question, std::string_view faq_question, std::string_view heading_lines) {
  const std::vector<std::string> qw = alphanumeric_words(question);
  std::unordered_set<std::string> qs;
  for (const std::string& w : qw) qs.emplace(stem_word(w));
  const std::vector<std::string> fc = keep_question_content_words(alphanumeric_words(faq_question));
  std::size_t core = 0;
  for (const std::string& w : fc) {
    if (listed(kNotCoreWords, w)) continue;
    ++core;
    if (!qs.contains(std::string(stem_word(w)))) return false;
  }
  if (core < 3) return false;
  if (std::any_of(fc.begin(), fc.end(), [](const std::string& w) { return listed(kQuantityWords, w); })) {
    bool asks = std::any_of(qw.begin(), qw.end(),
                            [](const std::string& w) { return has_ascii_digit(w) || listed(kQuestionNumberWords, w); });
    if (!asks) return false;
  }
  std::unordered_set<std::string> known;
  for (const std::string& w : fc) known.emplace(stem_word(w));
  for (const std::string& w : alphanumeric_words(heading_lines)) known.emplace(stem_word(w));
  const std::vector<std::string> written = words_letters_digits(question);
  for (std::size_t i = 1; i < written.size(); ++i) {
    const std::string& w = written[i];
    if (utf8_char_count(w) < 2 || !is_upper_letter(decode_utf8(w, 0).cp)) continue;
    if (!known.contains(std::string(stem_word(to_lowercase(w))))) return false;
  }
  return true;
}

bool heading_matches_question(std::string_view question, std::string_view heading) {
  const std::vector<std::string> qw = alphanumeric_words(question);
  const std::vector<std::string> hw = alphanumeric_words(heading);
  if (hw.empty() || qw.empty() || !listed(kHeadingOpeners, hw[0]) || hw[0] != qw[0]) return false;
  if (ends_with_question_mark(heading)) return false;
  const std::vector<std::string> hc = keep_question_content_words({hw.begin() + 1, hw.end()});
  if (hc.empty()) return false;
  std::size_t present = 0;
  for (const std::string& w : hc) present += std::find(qw.begin(), qw.end(), w) != qw.end() ? 1 : 0;
  return present == hc.size() || (hc.size() >= 3 && present + 1 == hc.size());
}

std::optional<std::string_view> match_candidate_context(std::string_view question, const QuestionWords& question_words,
                                                        const AnswerCandidate& candidate) {
  if (candidate.faq_question) {
    const std::string& f = *candidate.faq_question;
    if (faq_words_cover(question_words, f, candidate.heading_lines) ||
        faq_question_matches(question, f, candidate.heading_lines))
      return std::string_view(f);
  }
  if (candidate.heading && heading_matches_question(question, *candidate.heading))
    return std::string_view(*candidate.heading);
  return std::nullopt;
}

}  // namespace bv::core_algo

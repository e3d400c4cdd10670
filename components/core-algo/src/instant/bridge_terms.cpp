#include "core-algo/instant/bridge_terms.hpp"

#include <algorithm>

#include "core-algo/extract/answer_span.hpp"
#include "core-algo/extract/answer_word_utils.hpp"
#include "core-algo/instant/section_sentences.hpp"
#include "core-algo/text/sentences.hpp"
#include "core-algo/text/trims.hpp"
#include "core-algo/text/unicode.hpp"
#include "core-algo/words/word_tests.hpp"
#include "instant_lines.hpp"
#include "lookups.hpp"
#include "text/pieces.hpp"

namespace bv::core_algo {

namespace {

using instant_detail::shares_word;

using instant_detail::has_heading_line;

bool first_char_is_upper(std::string_view s) { return !s.empty() && is_upper_case_letter(decode_utf8(s, 0).cp); }

// The sentence from its first letter or digit starts with the word.
bool opens_sentence(std::string_view sentence, std::string_view word) {
  std::size_t i = 0;
  while (i < sentence.size()) {
    Utf8Char c = decode_utf8(sentence, i);
    if (is_letter_or_digit(c.cp)) break;
    i += c.len;
  }
  return sentence.substr(i).starts_with(word);
}

bool used_mid_sentence(std::span<const InstantAnswerPassage> first_five, std::string_view word) {
  for (const InstantAnswerPassage& p : first_five) {
    for (const auto& line : instant_detail::lines_of(p.text)) {
      if (has_word_mid_sentence(word, line.text)) return true;
    }
  }
  return false;
}

std::optional<std::string_view> bullet_key(std::string_view text) {
  std::string_view rest = trim_start_bullet_marks(text);
  std::size_t end = 0;
  while (end < rest.size()) {
    Utf8Char c = decode_utf8(rest, end);
    if (is_white_space(c.cp)) break;
    end += c.len;
  }
  if (end == 0) return std::nullopt;
  return rest.substr(0, end);
}

}  // namespace

std::vector<std::string> answer_bridge_terms(std::span<const InstantAnswerPassage> passages, std::string_view question,
                                             const NamePhraseFinder& name_phrases) {
  std::vector<std::vector<AnswerSentence>> sentences;
  for (std::size_t i = 0; i < std::min<std::size_t>(3, passages.size()); ++i)
    sentences.push_back(answer_sentences_of_passage(passages[i]));
  return answer_bridge_terms(passages, question, name_phrases, sentences);
}

std::vector<std::string> answer_bridge_terms(std::span<const InstantAnswerPassage> passages, std::string_view question,
                                             const NamePhraseFinder& name_phrases,
                                             std::span<const std::vector<AnswerSentence>> sentences) {
  const WordSet q = content_word_set(question);
  const auto first_five = passages.first(std::min<std::size_t>(5, passages.size()));
  std::vector<std::string> terms;
  for (std::size_t i = 0; i < std::min<std::size_t>({3, passages.size(), sentences.size()}); ++i) {
    const InstantAnswerPassage& passage = passages[i];
    for (const AnswerSentence& s : sentences[i]) {
      if (has_heading_line(s.text) || !shares_word(content_word_set(s.text), q)) continue;
      for (const std::string& phrase : name_phrases(s.text, question)) {
        WordSet words = content_word_set(phrase);
        if (words.empty() || std::all_of(words.begin(), words.end(), [&](const std::string& w) { return q.contains(w); }))
          continue;
        if (!first_char_is_upper(phrase)) continue;
        if (phrase.find(' ') == std::string::npos && opens_sentence(s.text, phrase) &&
            !used_mid_sentence(first_five, phrase))
          continue;
        bool in_other_file = std::any_of(first_five.begin(), first_five.end(), [&](const InstantAnswerPassage& o) {
          return o.path != passage.path && contains_whole_word(o.text, phrase);
        });
        if (in_other_file || std::find(terms.begin(), terms.end(), phrase) != terms.end()) continue;
        terms.push_back(phrase);
        if (terms.size() == 2) return terms;
      }
    }
  }
  return terms;
}

bool heading_unrelated_to_question(std::span<const InstantAnswerPassage> passages,
                                   std::span<const AnswerSentence> sentences, std::string_view question,
                                   const AnswerSentence& entry, const std::optional<std::string>& heading,
                                   const HeadingSubjectTest& shares_long_word) {
  std::optional<std::string> h = heading;
  if (!h) {
    auto s = std::find_if(sentences.begin(), sentences.end(), [&](const AnswerSentence& a) {
      return a.label == entry.label && a.start == entry.start;
    });
    if (s == sentences.end() || !s->heading) return false;
    h = s->heading;
  }
  auto p = std::find_if(passages.begin(), passages.end(),
                        [&](const InstantAnswerPassage& x) { return x.label == entry.label; });
  if (p == passages.end()) return false;
  return shares_long_word(question, p->text, *h);
}

bool table_row_names_key_word(std::span<const AnswerSentence> sentences, std::span<const std::string> key_words,
                              std::string_view label) {
  for (const AnswerSentence& s : sentences) {
    if (s.label != label || !s.table_row) continue;
    const std::string lower = to_lowercase(s.text);
    for (const std::string& k : key_words) {
      if (contains_whole_word(lower, k)) return true;
    }
  }
  return false;
}

WordSet shared_question_words_of_line(const WordSet& question_words, std::string_view line) {
  std::string rest;
  bool leading = true;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_white_space(decode_utf8(line, i).cp)) i += decode_utf8(line, i).len;
    std::size_t from = i;
    while (i < line.size() && !is_white_space(decode_utf8(line, i).cp)) i += decode_utf8(line, i).len;
    if (from == i) break;
    std::string_view word = line.substr(from, i - from);
    if (leading && first_char_is_upper(word)) continue;
    leading = false;
    if (!rest.empty()) rest += ' ';
    rest += word;
  }
  WordSet words = content_word_set(rest);
  const WordSet& small = words.size() <= question_words.size() ? words : question_words;
  const WordSet& large = words.size() <= question_words.size() ? question_words : words;
  WordSet out;
  for (const std::string& w : small) {
    if (large.contains(w)) out.insert(w);
  }
  return out;
}

bool has_richer_sibling_bullet(std::string_view question, const AnswerSentence& entry,
                               std::span<const AnswerSentence> sentences) {
  const std::string_view t = trim_white_space(entry.text);
  if (!instant_detail::starts_with_bullet_marker(t) || t.find('\n') != std::string_view::npos) return false;
  const WordSet q = content_word_set(question);
  const WordSet e = shared_question_words_of_line(q, t);
  if (e.empty()) return false;
  const std::optional<std::string_view> key = bullet_key(t);
  for (const AnswerSentence& s : sentences) {
    if (s.label != entry.label || s.table_row) continue;
    const std::string_view other = trim_white_space(s.text);
    if (other == t || !instant_detail::starts_with_bullet_marker(other) || bullet_key(other) != key) continue;
    const WordSet p = shared_question_words_of_line(q, other);
    if (p.size() > e.size() && std::all_of(e.begin(), e.end(), [&](const std::string& w) { return p.contains(w); }))
      return true;
  }
  return false;
}

bool is_capitalised_with_digit(std::string_view word) {
  return !word.empty() && word[0] >= 'A' && word[0] <= 'Z' &&
         detail::has_ascii_digit(word);
}

}  // namespace bv::core_algo

#include "core-algo/checks/other_subjects.hpp"

#include <algorithm>
#include <array>

#include "core-algo/extract/answer_span.hpp"
#include "core-algo/policy/questions/question_class.hpp"
#include "core-algo/text/coverage.hpp"
#include "core-algo/text/patterns.hpp"
#include "core-algo/text/trims.hpp"
#include "core-algo/text/unicode.hpp"
#include "core-algo/text/word_lists.hpp"
#include "core-algo/words/subject_phrases.hpp"
#include "core-algo/words/text_tests.hpp"
#include "subject_text.hpp"

namespace bv::core_algo {

using namespace subject_detail;

namespace {

constexpr std::array<std::string_view, 24> kQuestionStopWords = {
    "should", "where", "which", "whose", "about", "there", "their", "would", "could", "often", "what", "when",
    "whom",   "does",  "have",  "that",  "this",  "with",  "from",  "your",  "into",  "will",  "many", "much"};

constexpr std::array<std::string_view, 41> kDeterminersAndFunctionWords = {
    "the", "a",  "an", "this", "that", "these", "those", "each", "every", "all", "any", "some", "our", "your",
    "their", "its", "his", "her", "my", "no", "new", "one", "in", "on", "at", "for", "of", "to", "by", "with",
    "and", "or", "but", "if", "when", "how", "what", "who", "which", "where", "why"};

constexpr std::array<std::string_view, 11> kRefusedOwners = {"It",    "Who",   "How",   "Why",   "What", "When",
                                                             "That",  "Here",  "Where", "Which", "There"};

// The same exclusions as capitalised_name_runs: a run introduced by "than",
// "since", "instead" and the like (an article and "of" may stand between).
constexpr std::array<std::string_view, 3> kArticles = {"the", "an", "a"};
constexpr std::array<std::string_view, 10> kRunExcludingWords = {
    "than", "after", "since", "before", "unlike", "except", "besides", "instead", "replaced", "replacing"};

bool ends_clause(std::string_view raw) {
  return !raw.empty() && std::string_view(",.:;!?").find(raw.back()) != std::string_view::npos;
}

bool run_is_kept(std::span<const std::string_view> words, std::size_t start) {
  if (start == 0) return true;
  std::size_t k = start - 1;
  auto lower_at = [&](std::size_t i) { return to_lowercase(words[i]); };
  if (in_table(kArticles, lower_at(k))) {
    if (k == 0) return true;
    --k;
  }
  if (lower_at(k) == "of") {
    if (k == 0) return true;
    --k;
  }
  return !in_table(kRunExcludingWords, lower_at(k));
}

// The passage puts another capitalised word before `next`.
bool passage_swaps_word_before(std::string_view passage, std::string_view next,
                               std::span<const std::string_view> question_words) {
  std::string n = to_lowercase(next);
  if (!has_chars(n, 3) || !all_letters(n) || in_table(kDeterminersAndFunctionWords, n)) return false;
  std::vector<std::string_view> words = white_space_words(passage);
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (to_lowercase(trim_to_alnum(words[i + 1])) != n || ends_clause(words[i])) continue;
    std::string_view a = trim_to_alnum(words[i]);
    if (!has_chars(a, 2) || !is_upper_case_letter(first_char(a))) continue;
    if (in_table(kDeterminersAndFunctionWords, to_lowercase(a))) continue;
    bool in_question = std::any_of(question_words.begin(), question_words.end(),
                                   [&](std::string_view q) { return ascii_case_equal(q, a); });
    if (!in_question) return true;
  }
  return false;
}

// Lines, each cut at every ". ".
std::vector<std::string_view> line_sentences(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view line : raw_lines(text)) {
    for (std::size_t from = 0;;) {
      std::size_t at = line.find(". ", from);
      out.push_back(line.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
      if (at == std::string_view::npos) break;
      from = at + 2;
    }
  }
  return out;
}

std::vector<std::string_view> paragraphs(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t from = 0;;) {
    std::size_t at = text.find("\n\n", from);
    out.push_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 2;
  }
}

}  // namespace

bool other_heading_word_in_text(std::string_view text, std::string_view passage, std::string_view subject) {
  std::vector<std::string> subject_words = alphanumeric_words(subject);
  for (std::string_view line : raw_lines(passage)) {
    if (!is_section_heading(line)) continue;
    std::string_view h = heading_text(line);
    if (h == subject || !is_title_case_phrase(h)) continue;
    for (std::string_view v : white_space_words(h)) {
      if (!has_chars(v, 4)) continue;
      if (std::find(subject_words.begin(), subject_words.end(), to_lowercase(v)) != subject_words.end()) continue;
      if (contains_whole_word(text, v)) return true;
    }
  }
  return false;
}

bool text_names_other_heading(std::string_view text, std::string_view passage, std::string_view subject) {
  for (std::string_view w : white_space_words(subject))
    if (has_chars(w, 4) && contains_whole_word(text, w)) return false;
  if (!is_title_case_phrase(subject)) return false;
  return other_heading_word_in_text(text, passage, subject);
}

std::optional<std::string> heading_names_other_subject(std::string_view question, std::string_view passage,
                                                       std::size_t position,
                                                       std::span<const std::string_view> other_texts) {
  std::vector<std::string_view> before = raw_lines(passage.substr(0, std::min(position, passage.size())));
  auto heading = std::find_if(before.rbegin(), before.rend(), is_heading_line);
  if (heading == before.rend() || !is_section_heading(*heading)) return std::nullopt;
  std::string_view h = heading_text(*heading);
  if (!is_title_case_phrase(h) || other_texts.empty()) return std::nullopt;
  if (std::none_of(other_texts.begin(), other_texts.end(),
                   [&](std::string_view t) { return contains_whole_word(t, h); }))
    return std::nullopt;
  for (std::string_view w : white_space_words(h))
    if (has_chars(w, 3) && contains_whole_phrase(question, w)) return std::nullopt;
  std::vector<std::string> words = alphanumeric_words(question);
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& t = words[i];
    if (!has_chars(t, 4) || in_table(kQuestionStopWords, t)) continue;
    if (text_mentions_word_form(passage, t)) continue;
    bool covered = std::any_of(other_texts.begin(), other_texts.end(), [&](std::string_view other) {
      std::vector<std::string_view> ps = paragraphs(other);
      return std::any_of(ps.begin(), ps.end(), [&](std::string_view p) {
        return contains_whole_word(p, h) && text_mentions_word_form(p, t);
      });
    });
    if (!covered) return std::string(h);
  }
  return std::nullopt;
}

std::optional<SubjectMismatch> sentence_names_other_subject(std::string_view question, std::string_view reference,
                                                            std::string_view sentence, std::string_view passage,
                                                            std::span<const std::string_view> other_texts) {
  std::size_t at = passage.find(sentence);
  if (at == std::string_view::npos) {
    std::size_t colon = sentence.find(": ");
    if (colon == std::string_view::npos) return std::nullopt;
    at = passage.find(sentence.substr(colon + 2));
    if (at == std::string_view::npos) return std::nullopt;
  }
  std::optional<std::string> h = heading_names_other_subject(question, passage, at, other_texts);
  if (!h) return std::nullopt;
  if (!contains_whole_word(reference, *h) || other_heading_word_in_text(question, passage, *h))
    return SubjectMismatch{SubjectMismatchKind::OtherSubjectNamed, std::move(*h)};
  return std::nullopt;
}

std::optional<std::string> question_name_unsupported(std::string_view question, std::string_view passage,
                                                     std::span<const std::string_view> other_texts) {
  WordViews words = collect_words_without_possessive(question);
  for (std::size_t i = 0; i < words.size();) {
    if (!is_capitalised_word_or_acronym(words, i)) {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < words.size() && is_capitalised_word_or_acronym(words, end)) ++end;
    if (run_is_kept(words, i)) {
      for (std::size_t k = i; k < end; ++k) {
        std::string_view w = words[k];
        if (contains_whole_phrase(passage, w)) continue;
        std::size_t holding = texts_containing(other_texts, w);
        if (holding > 0 && holding < other_texts.size()) return std::string(w);
        if (end < words.size() && passage_swaps_word_before(passage, words[end], words)) return std::string(w);
      }
    }
    i = end;
  }
  return std::nullopt;
}

std::optional<std::string> passage_names_other_entity(std::string_view question, std::string_view passage,
                                                      std::span<const std::string_view> other_texts,
                                                      std::string_view name) {
  if (starts_with_explanatory_cue(question) || contains_whole_phrase(passage, name) || other_texts.empty())
    return std::nullopt;
  if (std::none_of(other_texts.begin(), other_texts.end(),
                   [&](std::string_view t) { return name_appears_mid_sentence(t, name); }))
    return std::nullopt;
  std::vector<std::string_view> lines = raw_lines(passage);
  auto first = std::find_if(lines.begin(), lines.end(), [](std::string_view l) { return !is_blank(l); });
  if (first == lines.end() || !is_heading_line(*first)) return std::nullopt;
  std::vector<std::string_view> texts = passage_and_others(passage, other_texts);
  std::vector<std::string_view> kept;
  for (std::string_view w : capitalised_name_runs(trim_white_space(*first)))
    if (std::any_of(texts.begin(), texts.end(), [&](std::string_view t) { return name_appears_mid_sentence(t, w); }))
      kept.push_back(w);
  if (2 * texts_containing(texts, name) <= texts.size() && word_in_most_texts(kept, texts)) return std::nullopt;
  auto r = std::find_if(kept.begin(), kept.end(), [&](std::string_view w) { return !contains_whole_phrase(question, w); });
  if (r == kept.end()) return std::nullopt;
  for (std::string_view t : texts)
    for (std::string_view s : line_sentences(t))
      if (contains_whole_phrase(s, *r) && contains_whole_phrase(s, name) && !names_followed_by_related_words(s, *r, name))
        return std::nullopt;
  return std::string(*r);
}

std::optional<std::string> possessive_owner_unsupported(std::string_view question, std::string_view sentence,
                                                        std::string_view passage) {
  std::string_view q = trim_white_space(question);
  std::optional<Captures> m = possessive_question_pattern().captures(q);
  if (!m) return std::nullopt;
  std::optional<std::string_view> owner = m->group(1);
  std::optional<std::string_view> attribute = m->group(2);
  if (!owner || !attribute || in_table(kRefusedOwners, *owner)) return std::nullopt;
  for (std::string_view w : white_space_words(*attribute))
    if (!contains_whole_phrase(sentence, w)) return std::nullopt;
  if (contains_whole_word(passage, *owner)) return std::nullopt;
  return std::string(*owner);
}

bool sentence_shares_long_word(std::string_view question, std::string_view, std::string_view heading) {
  std::size_t start = 0;
  while (start <= heading.size()) {
    std::size_t sp = heading.find(' ', start);
    std::string_view w = heading.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start);
    if (utf8_char_count(w) >= 4 && contains_whole_word(question, w)) return false;
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  return is_title_case_phrase(heading);
}

}  // namespace bv::core_algo

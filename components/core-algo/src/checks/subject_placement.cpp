#include "core-algo/checks/subject_placement.hpp"

#include <algorithm>

#include "core-algo/checks/other_subjects.hpp"
#include "core-algo/text/trims.hpp"
#include "core-algo/words/name_phrases.hpp"
#include "core-algo/words/subject_phrases.hpp"
#include "subject_text.hpp"

namespace bv::core_algo {

using namespace subject_detail;

namespace {

std::string join_lines(std::string_view text, bool headings) {
  std::string out;
  bool first = true;
  for (std::string_view line : raw_lines(text)) {
    if (is_heading_line(line) != headings) continue;
    if (!first) out.push_back('\n');
    out.append(line);
    first = false;
  }
  return out;
}

// The lines before the sentence from the nearest backwards and the lines
// after it forwards, each list cut before its first heading line.
struct AroundLines {
  std::vector<std::string_view> before;
  std::vector<std::string_view> after;
};

AroundLines lines_around(std::string_view sentence, std::string_view passage, std::size_t position,
                         bool stop_at_headings) {
  AroundLines out;
  std::size_t end = std::min(passage.size(), position + sentence.size());
  std::vector<std::string_view> before = raw_lines(passage.substr(0, std::min(position, passage.size())));
  for (auto it = before.rbegin(); it != before.rend(); ++it) {
    if (stop_at_headings && is_heading_line(*it)) break;
    out.before.push_back(*it);
  }
  for (std::string_view line : raw_lines(passage.substr(end))) {
    if (stop_at_headings && is_heading_line(line)) break;
    out.after.push_back(line);
  }
  return out;
}

std::optional<std::size_t> locate_sentence(std::string_view question, std::string_view sentence,
                                           std::string_view passage) {
  // An empty sentence "occurs" at every offset; its first one is enough.
  if (sentence.empty()) return 0;
  std::optional<std::size_t> first;
  for (std::size_t from = 0; from <= passage.size();) {
    std::size_t at = passage.find(sentence, from);
    if (at == std::string_view::npos) break;
    if (!first) first = at;
    if (heading_above_matches_question(passage, at, question)) return at;
    from = at + sentence.size();
  }
  return first;
}

std::optional<SubjectMismatch> entity_mismatch(std::string_view question, std::string_view sentence,
                                               std::string_view passage, std::span<const std::string_view> others) {
  if (auto w = other_named_entity(question, sentence, passage, others))
    return SubjectMismatch{SubjectMismatchKind::DifferentEntity, std::move(*w)};
  if (auto x = question_name_unsupported(question, passage, others)) {
    if (auto y = passage_names_other_entity(question, passage, others, *x))
      return SubjectMismatch{SubjectMismatchKind::PassageNamesOther, std::move(*y)};
    return SubjectMismatch{SubjectMismatchKind::QuestionNameUnsupported, std::move(*x)};
  }
  return std::nullopt;
}

std::optional<SubjectMismatch> candidate_mismatch(std::string_view question, std::string_view sentence,
                                                  std::string_view passage, std::size_t position) {
  std::string h = heading_lines(passage);
  std::string b = non_heading_lines(passage.substr(0, position));
  std::string a = non_heading_lines(passage.substr(std::min(passage.size(), position + sentence.size())));
  for (SubjectCandidate& c : question_subject_candidates(question)) {
    const std::string& t = c.word;
    if (contains_whole_phrase(sentence, t) || contains_whole_phrase(h, t)) continue;
    bool in_before = contains_whole_phrase(b, t);
    bool in_after = contains_whole_phrase(a, t);
    if (c.has_digit) {
      if (!in_before && !in_after) continue;
      SubjectMismatchKind kind = code_token_in_prose(sentence, passage, position, t)
                                     ? SubjectMismatchKind::CodeTokenInProse
                                     : SubjectMismatchKind::CodeTokenNearby;
      return SubjectMismatch{kind, std::move(c.word)};
    }
    if (name_in_sibling_bullet(sentence, passage, position, t))
      return SubjectMismatch{SubjectMismatchKind::SubjectInSiblingItem, std::move(c.word)};
    if (in_after && !in_before) return SubjectMismatch{SubjectMismatchKind::SubjectAfterSentence, std::move(c.word)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<SubjectMismatch> check_subject_placement(std::string_view question, std::string_view sentence,
                                                       std::string_view passage,
                                                       std::span<const std::string_view> others) {
  std::optional<std::size_t> position = locate_sentence(question, sentence, passage);
  // A sentence the passage does not hold as written (its white space
  // normalised, say) has no place to judge, only its entities.
  if (!position) return entity_mismatch(question, sentence, passage, others);
  if (auto h = heading_names_other_subject(question, passage, *position, others))
    return SubjectMismatch{SubjectMismatchKind::OtherSubjectNamed, std::move(*h)};
  if (auto m = entity_mismatch(question, sentence, passage, others)) return m;
  return candidate_mismatch(question, sentence, passage, *position);
}

bool heading_above_matches_question(std::string_view passage, std::size_t position, std::string_view question) {
  std::vector<std::string_view> before = raw_lines(passage.substr(0, std::min(position, passage.size())));
  auto heading = std::find_if(before.rbegin(), before.rend(), is_heading_line);
  if (heading == before.rend() || !is_section_heading(*heading)) return false;
  return sentence_mentions_subject_word(question, heading_text(*heading));
}

std::optional<std::string> other_named_entity(std::string_view question, std::string_view sentence,
                                              std::string_view passage, std::span<const std::string_view> others) {
  std::vector<std::string_view> words = white_space_words(question);
  if (!words.empty()) {
    std::string opener = to_lowercase(words.front());
    if (opener == "who" || opener == "whose") return std::nullopt;
  }
  std::vector<std::string_view> texts = passage_and_others(passage, others);
  std::size_t n = texts.size();
  std::vector<std::string_view> question_names = capitalised_name_runs(question);
  std::vector<std::string_view> missing;
  for (std::string_view q : question_names) {
    if (contains_whole_phrase(passage, q) || texts_containing(others, q) == 0) continue;
    if (n >= 2 * texts_containing(texts, q)) missing.push_back(q);
  }
  if (missing.empty()) return std::nullopt;
  for (std::string_view s : capitalised_name_runs(sentence)) {
    if (std::any_of(question_names.begin(), question_names.end(), [&](std::string_view q) { return same_name(s, q); }))
      continue;
    if (n < 2 * texts_containing(texts, s)) continue;
    for (std::string_view w : missing) {
      bool together = std::any_of(texts.begin(), texts.end(), [&](std::string_view t) {
        return contains_whole_phrase(t, s) && contains_whole_phrase(t, w);
      });
      if (!together) return std::string(w);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

bool name_in_sibling_bullet(std::string_view sentence, std::string_view passage, std::size_t position,
                            std::string_view candidate) {
  std::vector<std::string_view> lines = raw_lines(sentence);
  if (!is_bullet_line(lines.front())) return false;
  for (std::size_t i = 1; i < lines.size(); ++i)
    if (is_bullet_line(lines[i])) return false;
  AroundLines around = lines_around(sentence, passage, position, true);
  return bullet_line_contains_phrase(around.before, around.after, candidate);
}

bool code_token_in_prose(std::string_view sentence, std::string_view passage, std::size_t position,
                         std::string_view token) {
  std::string shape = digit_run_shape(token);
  for (std::string_view raw : white_space_words(sentence)) {
    std::string_view w = trim_to_alnum(raw);
    if (digit_run_shape(w) == shape && !ascii_case_equal(w, token)) return false;
  }
  AroundLines around = lines_around(sentence, passage, position, false);
  std::reverse(around.before.begin(), around.before.end());
  return prose_line_names_subject(around.before, around.after, token, contains_phrase_not_negated);
}

std::string heading_lines(std::string_view text) { return join_lines(text, true); }
std::string non_heading_lines(std::string_view text) { return join_lines(text, false); }

std::string digit_run_shape(std::string_view text) {
  std::string lower = to_lowercase(text);
  std::string out;
  bool in_digits = false;
  for (char c : lower) {
    bool digit = c >= '0' && c <= '9';
    if (!digit) out.push_back(c);
    else if (!in_digits) out.push_back('#');
    in_digits = digit;
  }
  return out;
}

}  // namespace bv::core_algo

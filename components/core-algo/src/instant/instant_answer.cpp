#include "core-algo/instant/instant_answer.hpp"

#include "candidate_of_record.hpp"
#include "lookups.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "core-algo/checks/comparison_pairs.hpp"
#include "core-algo/checks/numeric_facts.hpp"
#include "core-algo/checks/other_subjects.hpp"
#include "core-algo/checks/statement_freshness.hpp"
#include "core-algo/extract/answer_span.hpp"
#include "core-algo/extract/code_passage.hpp"
#include "core-algo/extract/injection_detect.hpp"
#include "core-algo/instant/answer_variant_choice.hpp"
#include "core-algo/instant/answer_variants.hpp"
#include "core-algo/instant/candidate_ranking.hpp"
#include "core-algo/instant/candidate_sentences.hpp"
#include "core-algo/instant/code_answers.hpp"
#include "core-algo/instant/preference_rules.hpp"
#include "core-algo/instant/section_sentences.hpp"
#include "core-algo/policy/questions/heading_questions.hpp"
#include "core-algo/policy/questions/question_class.hpp"
#include "core-algo/policy/questions/turn_text.hpp"
#include "core-algo/text/language.hpp"
#include "core-algo/text/unicode.hpp"
#include "core-algo/words/subject_phrases.hpp"
#include "core-algo/words/word_tests.hpp"

namespace bv::core_algo {
namespace {

constexpr std::size_t kTopPassages = 3;
constexpr std::size_t kCandidateLimit = 8;
constexpr double kStrongScoreLogit = 0.4;
constexpr double kRefineSufficiency = 0.938803244692;

using instant_detail::first_with_label;

std::optional<std::vector<double>> score_texts(const SentenceScorer& scorer, std::string_view question,
                                               const std::vector<std::string>& texts) {
  auto got = scorer(question, texts);
  if (!got) return std::nullopt;
  return std::move(*got);
}

struct Build {
  std::string_view question;
  std::span<const InstantAnswerPassage> working;
  std::size_t take = 0;
  std::size_t k = 0;
  const SentenceScorer& scorer;
};

// Step 11: a bullet-list answer narrows to its best-scoring line.
void apply_list_lines(const Build& b, const CandidateSentence& best, AnswerText& answer,
                      std::optional<std::string>& section_heading) {
  const InstantAnswerPassage* p = first_with_label(b.working, best.label);
  if (!p || is_code_file_path(p->path) || !is_bullet_list(best.text)) return;
  std::vector<AnswerSentence> lines;
  for (AnswerSentence& s : answer_sentences_of_passage(*p))
    if (!s.table_row) lines.push_back(std::move(s));
  std::vector<const AnswerSentence*> chosen;
  for (const AnswerSentence& l : lines)
    if (l.start >= best.start && l.end <= best.end) chosen.push_back(&l);
  if (!chosen.empty() && chosen.front()->heading &&
      sentence_shares_long_word(b.question, p->text, *chosen.front()->heading)) {
    chosen.clear();
    for (const AnswerSentence& l : lines)
      if (l.heading && sentence_mentions_subject_word(b.question, *l.heading)) chosen.push_back(&l);
  }
  if (chosen.empty()) return;
  std::vector<std::string> texts;
  for (const AnswerSentence* l : chosen) texts.push_back(l->heading ? fmt::format("{}: {}", *l->heading, l->text) : l->text);
  auto scores = score_texts(b.scorer, b.question, texts);
  if (!scores) return;
  auto pick = best_of_scores(*scores, std::min(chosen.size(), scores->size()));
  if (!pick) return;
  const AnswerSentence& line = *chosen[*pick];
  auto text = answer_text_of_candidate(b.working, instant_detail::candidate_of_record(line, line.label), b.question);
  if (!text) return;
  answer = std::move(*text);
  section_heading = line.heading;
}

// Step 12: the best two-sentence variant, scored like the candidates, may replace the answer.
bool apply_answer_variants(const Build& b, std::span<const CandidateSentence> candidates,
                           std::span<const std::size_t> order, const CandidateSentence& best, AnswerText& answer,
                           double& best_score, double& second_score) {
  std::vector<AnswerVariant> variants = answer_variants(b.working, b.take, b.question, candidates, order);
  if (variants.empty()) return false;
  std::vector<std::string> texts;
  texts.reserve(variants.size());
  for (const AnswerVariant& v : variants) texts.push_back(v.text);
  auto scores = score_texts(b.scorer, b.question, texts);
  if (!scores) return false;
  auto chosen = choose_answer_variant(b.working, b.question, variants, *scores, best_score, second_score, best);
  if (!chosen) return false;
  answer = std::move(chosen->first);
  second_score = best_score;
  best_score = chosen->second;
  return true;
}

// Step 13: a comparison answer that names one side borrows the neighbouring unit naming the other.
void apply_comparison_sides(const Build& b, const CandidateSentence& best, AnswerText& answer, double& best_score) {
  auto sides = comparison_sides(b.question);
  if (!sides) return;
  auto p_it = std::ranges::find_if(b.working, [&](const InstantAnswerPassage& p) { return p.label == best.label; });
  if (p_it == b.working.end() || is_code_file_path(p_it->path)) return;
  std::size_t p_index = static_cast<std::size_t>(p_it - b.working.begin());
  WordSet w = content_word_set(best.text);
  bool a_in = instant_detail::is_word_subset(sides->first, w);
  bool b_in = instant_detail::is_word_subset(sides->second, w);
  if (a_in == b_in) return;
  const WordSet& missing = a_in ? sides->second : sides->first;
  std::vector<SentenceSpan> units = units_of_passage(*p_it);
  auto at = std::ranges::find_if(units, [&](const SentenceSpan& u) { return u.start == best.start; });
  if (at == units.end()) return;
  auto usable = [&](const SentenceSpan& u) {
    return !is_markdown_heading(u.text) && instant_detail::is_word_subset(missing, content_word_set(u.text));
  };
  const SentenceSpan* other = nullptr;
  if (at + 1 != units.end() && usable(*(at + 1))) other = &*(at + 1);
  else if (at != units.begin() && usable(*(at - 1))) other = &*(at - 1);
  if (!other) return;
  std::size_t from = std::min(at->start, other->start);
  std::size_t to = std::max(at->end, other->end);
  std::string text(trim_white_space(strip_injected_sentences(extract_answer_span(p_it->text, from, to).text)));
  if (text.empty()) return;
  auto scores = score_texts(b.scorer, b.question, {text});
  if (!scores || scores->empty()) return;
  if ((*scores)[0] > best_score) {
    answer = AnswerText{std::move(text), p_index, nullptr};
    best_score = (*scores)[0];
  }
}

// Step 14 checks on the answer as it stands.
struct Checks {
  std::optional<SubjectMismatch> subject_mismatch;
  bool no_value_conflict = true;
  SufficiencyFeatures features;
  double sufficiency = 0.0;
  QuestionClass cls = QuestionClass::Explanation;
  bool complete = false;
  std::uint8_t local_confidence = 0;
  bool script_supported = true;
  bool older_version = false;
  bool covers_subject = false;
  bool needs_refinement = true;
};

Checks run_checks(const Build& b, const AnswerText& answer, const CandidateSentence& best,
                  const std::optional<std::string>& section_heading, bool assembled, double best_score,
                  double second_score, bool multilingual) {
  Checks c;
  const InstantAnswerPassage& ap = b.working[answer.passage_index];
  std::vector<KeyedPassage> pairs;
  std::vector<std::string_view> considered;
  for (std::size_t i = 0; i < b.take; ++i) {
    pairs.push_back({b.working[i].path, b.working[i].text});
    considered.push_back(b.working[i].text);
  }
  bool disagree = passages_disagree_on_values(pairs);
  std::string joined = joined_answer_text(answer);
  c.no_value_conflict = !answer_value_conflicts({ap.path, joined}, pairs);
  std::optional<std::string_view> label;
  if (best.lead_in) label = *best.lead_in;
  else if (section_heading) label = *section_heading;
  std::string display = (label && !assembled) ? fmt::format("{}: {}", *label, answer.text) : joined;

  SufficiencyInput in;
  in.question = b.question;
  in.answer_text = display;
  for (std::size_t i = 0; i < b.k; ++i) in.passage_paths.push_back(b.working[i].path);
  in.answer_path = ap.path;
  in.best_score = best_score;
  in.second_score = second_score;
  in.values_agree = !disagree;
  c.features = assess_local_sufficiency(in);
  c.sufficiency = score_local_sufficiency(c.features);

  c.cls = classify_question(b.question);
  c.complete = looks_like_complete_sentence(joined);
  c.local_confidence = static_cast<std::uint8_t>(local_answer_confidence(b.question, ConfidenceThresholds{0.66, 0.35}, best_score));
  c.script_supported = multilingual || !mostly_non_latin_letters(b.question);

  std::vector<std::string_view> others;
  for (std::size_t i = 0; i < b.take; ++i)
    if (i != answer.passage_index) others.push_back(b.working[i].text);
  c.subject_mismatch = check_answer_subject(b.question, joined, ap.text, others);
  if (!c.subject_mismatch && answer.leading_part)
    c.subject_mismatch = sentence_names_other_subject(b.question, answer.leading_part->text, answer.text, ap.text, others);
  c.older_version = states_outdated(ap.text) && !asks_about_past(b.question);
  // Negated >= so a NaN fails each comparison.
  bool strong_enough = !multilingual || c.features.score_logit >= kStrongScoreLogit;
  c.needs_refinement = !(!c.subject_mismatch && !c.older_version && c.script_supported && c.local_confidence == 0 &&
                         static_cast<int>(c.cls) < 4 && strong_enough && c.no_value_conflict && c.complete &&
                         c.sufficiency >= kRefineSufficiency);
  c.covers_subject = answer_covers_question_subject(b.question, ap.text, considered);
  return c;
}

}  // namespace

InstantAnswerOutcome build_instant_answer(std::string_view question, std::span<const InstantAnswerPassage> passages,
                                          std::size_t limit, bool multilingual, const SentenceScorer& scorer) {
  // 1. Counts.
  std::size_t take = std::min(limit, passages.size());
  std::size_t k = std::min(take, kTopPassages);
  if (k == 0) return NoInstantAnswer{};

  // 2. Working passages, with top passages extended by their next chunk.
  std::vector<std::optional<std::string>> extensions = next_chunk_extensions(passages, k);
  std::vector<InstantAnswerPassage> working(passages.begin(), passages.end());
  for (std::size_t i = 0; i < extensions.size() && i < working.size(); ++i)
    if (extensions[i]) working[i].text = *extensions[i];
  std::span<const InstantAnswerPassage> top(working.data(), k);
  Build b{question, working, take, k, scorer};

  // 3. Candidates.
  std::vector<CandidateSentence> candidates = candidate_sentences(top, question, kCandidateLimit);
  if (candidates.empty()) return NoInstantAnswer{};

  // 4. First scoring.
  std::vector<std::string> displays;
  displays.reserve(candidates.size());
  for (const CandidateSentence& c : candidates) displays.push_back(c.display);
  auto first = scorer(question, displays);
  if (!first || first->size() != candidates.size()) {
    std::string message = first ? fmt::format("reranker returned {} scores for {} sentences", first->size(),
                                              candidates.size())
                                : first.error();
    return InstantAnswerFailure{std::move(message), answer_text_of_candidate(working, candidates.front(), question)};
  }
  const std::vector<double>& scores = *first;

  // 5, 6. Per-passage scores and ranked order.
  InstantAnswer out;
  for (PassageScore& ps : collect_passage_scores(candidates, scores)) out.passage_scores.emplace_back(std::move(ps.label), ps.score);
  std::vector<std::size_t> order = rank_candidates(scores);
  auto top_is_code = [&](std::string_view label) {
    return std::ranges::any_of(top, [&](const InstantAnswerPassage& p) { return p.label == label && is_code_file_path(p.path); });
  };

  // 7. Code preference.
  bool code_promoted = false;
  if (asks_for_code_symbol(question)) {
    for (std::size_t pos = 0; pos < order.size() && !code_promoted; ++pos) {
      const CandidateSentence& c = candidates[order[pos]];
      auto p = std::ranges::find_if(top, [&](const InstantAnswerPassage& x) { return x.label == c.label && is_code_file_path(x.path); });
      if (p != top.end() && code_candidate_answers_question(question, p->text, c)) {
        promote_to_front(order, pos);
        code_promoted = true;
      }
    }
  }
  if (!code_promoted) {
    if (top_is_code(candidates[order.front()].label)) {
      for (std::size_t pos = 0; pos < order.size(); ++pos) {
        const CandidateSentence& c = candidates[order[pos]];
        if (c.has_lead_in && !top_is_code(c.label)) {
          promote_to_front(order, pos);
          break;
        }
      }
    }
    // 8. Preference rules.
    if (auto j = prefer_top_passage(top, question, candidates, scores, order)) promote_to_front(order, *j);
    if (auto j = prefer_richer_sibling(top, question, candidates, scores, order)) promote_to_front(order, *j);
    auto heading_test = [](std::string_view q, std::string_view p, std::string_view s) { return answer_heading_question(q, p, s); };
    if (auto j = prefer_heading_question_candidate(top, k, question, candidates, order, heading_test)) promote_to_front(order, *j);
  }

  // 9. Older versions.
  std::vector<std::string_view> ranked_labels;
  for (std::size_t i : order) ranked_labels.push_back(candidates[i].label);
  if (auto j = older_version_check(top, question, ranked_labels)) promote_to_front(order, *j);

  // 10. The answer.
  const CandidateSentence& best = candidates[order.front()];
  double best_score = scores[order.front()];
  double second_score = order.size() > 1 ? scores[order[1]] : 0.0;
  std::optional<AnswerText> answer = answer_text_of_candidate(working, best, question);
  if (!answer) return NoInstantAnswer{};
  std::optional<std::string> section_heading;

  // 11. List lines.
  apply_list_lines(b, best, *answer, section_heading);
  // 12. Assembled answer: a two-sentence variant that beats the answer by its margin replaces it.
  bool assembled = apply_answer_variants(b, candidates, order, best, *answer, best_score, second_score);
  // 13. Comparison sides.
  if (!assembled) apply_comparison_sides(b, best, *answer, best_score);

  // 14. Checks.
  Checks c = run_checks(b, *answer, best, section_heading, assembled, best_score, second_score, multilingual);

  // 15. Comparison pair. The replacing pair text goes through the same
  // subject, value and freshness checks, so a pair never reads as confident
  // on the strength of checks made on a different answer.
  std::vector<std::size_t> tries = {answer->passage_index};
  for (std::size_t i = 0; i < std::min<std::size_t>(3, working.size()); ++i)
    if (i != answer->passage_index) tries.push_back(i);
  for (std::size_t i : tries) {
    if (auto pair = comparison_pair_answer(question, working[i].text)) {
      *answer = AnswerText{std::move(*pair), i, nullptr};
      out.comparison_pair = true;
      c = run_checks(b, *answer, best, std::nullopt, true, best_score, second_score, multilingual);
      break;
    }
  }
  if (!out.comparison_pair)
    out.heading_answer = answer_from_heading_section(question, working[answer->passage_index].text, answer->text);

  // 16. Assemble.
  out.subject_mismatch = std::move(c.subject_mismatch);
  out.best_score = best_score;
  out.second_score = second_score;
  out.answer_score = best_score;
  out.margin = best_score > 0.0 ? std::min((best_score - second_score) / best_score, 1.0) : 0.0;
  out.open_ended_question = static_cast<int>(c.cls) >= 4;
  out.local_confidence = c.local_confidence;
  out.no_value_conflict = c.no_value_conflict;
  out.complete_answer_sentence = c.complete;
  out.sufficiency_features = c.features;
  out.local_sufficiency = c.sufficiency;
  out.needs_refinement = c.needs_refinement;
  out.question_script_supported = c.script_supported;
  out.single_question = !is_compound_question(question);
  out.older_version = c.older_version;
  out.requires_strong_best_score = multilingual;
  out.covers_question_subject = c.covers_subject;
  out.answer = std::move(*answer);
  return out;
}

}  // namespace bv::core_algo

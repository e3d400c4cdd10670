#include "core-algo/instant/answer_variant_choice.hpp"

#include "candidate_of_record.hpp"
#include "lookups.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "core-algo/extract/answer_names.hpp"
#include "core-algo/instant/candidate_sentences.hpp"
#include "core-algo/text/patterns.hpp"
#include "core-algo/text/unicode.hpp"
#include "core-algo/text/word_lists.hpp"
#include "core-algo/words/word_tests.hpp"

namespace bv::core_algo {
namespace {

constexpr double kBaseMargin = 0.02;
constexpr double kExtraPassageMargin = 0.1;
constexpr double kCeiling = 1.0;

bool same_span(const SentenceSpan& s, const CandidateSentence& c) {
  return s.source == c.label && s.text == c.text && s.start == c.start && s.end == c.end && s.ordinal == c.ordinal;
}

using instant_detail::is_word_subset;
using instant_detail::shares_word;

bool is_role_answer(std::string_view question, const AnswerVariant& v, const CandidateSentence& top) {
  bool anchor_is_top = same_span(v.anchor_sentence, top);
  bool bridge_is_top = same_span(v.bridge_sentence, top);
  if (role_relation_pattern().is_match(question) && (anchor_is_top || bridge_is_top)) return true;
  std::string_view trimmed = trim_white_space(question);
  auto caps = role_question_pattern().captures(trimmed);
  if (!caps) return false;
  const SentenceSpan* other = anchor_is_top ? &v.bridge_sentence : bridge_is_top ? &v.anchor_sentence : nullptr;
  if (!other) return false;
  WordSet role = content_word_set(caps->group(1).value_or(""));
  return !role.empty() && !is_word_subset(role, content_word_set(top.text)) && is_word_subset(role, content_word_set(other->text));
}

// The nearest markdown heading above the candidate in its passage.
std::optional<std::string> heading_above(std::span<const InstantAnswerPassage> passages, const CandidateSentence& top) {
  const InstantAnswerPassage* p = instant_detail::first_with_label(passages, top.label);
  if (!p) return std::nullopt;
  std::string_view before = p->text.substr(0, std::min(top.start, p->text.size()));
  auto lines = text_lines(before);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = *it;
    if (!is_markdown_heading(line)) continue;
    line = trim_white_space_start(line);
    while (line.starts_with('#')) line.remove_prefix(1);
    return std::string(trim_white_space(line));
  }
  return std::nullopt;
}

bool has_off_topic_heading(std::span<const InstantAnswerPassage> passages, std::string_view question,
                           const AnswerVariant& v, const CandidateSentence& top) {
  std::optional<std::string> heading = heading_above(passages, top);
  if (!heading) return false;
  WordSet q = content_word_set(question);
  return !answer_name_phrases(*heading, question).empty() && !shares_word(content_word_set(*heading), q) &&
         answer_name_phrases(top.text, question).empty() && shares_word(q, content_word_set(v.text));
}

double term_position(const AnswerText& part, std::string_view term) {
  std::size_t at = part.text.find(term);
  if (at == std::string::npos) return 0.0;
  return static_cast<double>(at) / static_cast<double>(std::max<std::size_t>(part.text.size(), 1));
}

}  // namespace

std::optional<std::pair<AnswerText, double>> choose_answer_variant(std::span<const InstantAnswerPassage> passages,
                                                                   std::string_view question,
                                                                   std::vector<AnswerVariant>& variants,
                                                                   std::span<const double> scores, double best_score,
                                                                   double second_score,
                                                                   const CandidateSentence& top_candidate) {
  if (variants.empty() || scores.size() != variants.size()) return std::nullopt;
  std::size_t best = 0;
  for (std::size_t i = 1; i < scores.size(); ++i)
    if (std::strong_order(scores[i], scores[best]) > 0) best = i;
  double score = scores[best];
  AnswerVariant v = std::move(variants[best]);
  if (best + 1 != variants.size()) variants[best] = std::move(variants.back());
  variants.pop_back();

  bool role = is_role_answer(question, v, top_candidate);
  bool off_topic = !passages.empty() && has_off_topic_heading(passages, question, v, top_candidate);
  double bar = off_topic ? second_score : best_score;
  double margin = role ? 0.0 : v.bridge_from_extra_passage ? kExtraPassageMargin : kBaseMargin;
  bool holds_top = same_span(v.anchor_sentence, top_candidate) || same_span(v.bridge_sentence, top_candidate);
  if ((holds_top || off_topic) && bar + margin >= kCeiling) margin = 0.0;
  if (!(score > bar + margin)) return std::nullopt;

  auto override_of = [](const std::optional<std::string>& r) {
    return r ? std::optional<std::string_view>(*r) : std::nullopt;
  };
  std::optional<AnswerText> anchor =
      answer_text_with_override(passages, instant_detail::candidate_of_record(v.anchor_sentence, v.anchor_sentence.source),
                                question, override_of(v.anchor_rendering));
  if (!anchor) return std::nullopt;
  std::optional<AnswerText> bridge =
      answer_text_with_override(passages, instant_detail::candidate_of_record(v.bridge_sentence, v.bridge_sentence.source),
                                question, override_of(v.bridge_rendering));
  if (!bridge) return std::nullopt;

  // The part where the term sits relatively later leads; on a tie the anchor leads.
  bool bridge_later = term_position(*bridge, v.bridge_term) > term_position(*anchor, v.bridge_term);
  AnswerText result = bridge_later ? std::move(*anchor) : std::move(*bridge);
  AnswerText leading = bridge_later ? std::move(*bridge) : std::move(*anchor);
  result.leading_part = std::make_shared<const AnswerText>(std::move(leading));
  return std::make_pair(std::move(result), score);
}

}  // namespace bv::core_algo

#include "core-algo/instant/match_features.hpp"

#include <algorithm>
#include <string>

#include "core-algo/instant/selections.hpp"
#include "core-algo/text/coverage.hpp"

namespace bv::core_algo {

std::array<double, 7> PassageMatchFeatures::as_array() const {
  return {rank_weight,       relative_score,     sentence_score,   has_sentence_score,
          is_answer_passage, answer_sufficiency, question_coverage};
}

std::vector<PassageMatchFeatures> passage_match_features(std::string_view question,
                                                         std::span<const InstantAnswerPassage> passages,
                                                         std::span<const double> scores,
                                                         const InstantAnswerOutcome& outcome) {
  std::vector<PassageMatchFeatures> out;
  if (passages.empty()) return out;
  double top = scores.empty() ? 0.0 : scores[0];

  std::vector<std::string> q_tokens = coverage_tokens(question);
  std::ranges::sort(q_tokens);
  q_tokens.erase(std::unique(q_tokens.begin(), q_tokens.end()), q_tokens.end());

  const InstantAnswer* answer = std::get_if<InstantAnswer>(&outcome);
  std::vector<std::string_view> answer_labels;
  if (answer) {
    std::optional<std::size_t> leading;
    if (answer->answer.leading_part) leading = answer->answer.leading_part->passage_index;
    answer_labels = best_passage_labels(passages, answer->answer.passage_index, leading);
  }

  out.reserve(passages.size());
  for (std::size_t i = 0; i < passages.size(); ++i) {
    const InstantAnswerPassage& p = passages[i];
    PassageMatchFeatures f;
    f.rank_weight = 1.0 / static_cast<double>(i + 1);
    double score = i < scores.size() ? scores[i] : 0.0;
    f.relative_score = top > 0.0 ? std::clamp(score / top, 0.0, 1.0) : 0.0;
    if (answer) {
      auto hit = std::ranges::find_if(answer->passage_scores, [&](const auto& e) { return e.first == p.label; });
      if (hit != answer->passage_scores.end()) {
        f.has_sentence_score = 1.0;
        f.sentence_score = std::clamp(hit->second, 0.0, 1.0);
      }
      if (std::ranges::find(answer_labels, p.label) != answer_labels.end()) {
        f.is_answer_passage = 1.0;
        f.answer_sufficiency = answer->local_sufficiency;
      }
    }
    if (!q_tokens.empty()) {
      WordSet text_tokens = coverage_token_set(p.text);
      auto found = std::ranges::count_if(q_tokens, [&](const std::string& t) { return text_tokens.contains(t); });
      f.question_coverage = static_cast<double>(found) / static_cast<double>(q_tokens.size());
    }
    out.push_back(f);
  }
  return out;
}

}  // namespace bv::core_algo

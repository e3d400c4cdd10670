#pragma once
// Passage and line helpers that the instant answers, the name-parts checks
// and the secret masking call: per-passage feature rows for the answer card,
// passage texts joined with their following chunk, the first large table
// passage, the line redaction of a key block and a separate-word name search.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core-algo/text/instant_answer_records.hpp"
#include "core-algo/text/unicode.hpp"

namespace bv::core_algo {

// What passage_feature_rows reads of an instant answer.
struct InstantAnswerScores {
  std::vector<std::pair<std::string, double>> passage_scores;  // (passage label, score)
  double sufficiency = 0.0;                                    // the local-sufficiency score
};

struct PassageFeatureRow {
  double reciprocal_rank = 0.0;
  double relative_score = 0.0;
  double answer_score = 0.0;
  double has_answer_score = 0.0;
  double in_answer = 0.0;
  double answer_sufficiency = 0.0;
  double term_coverage = 0.0;
  double terms_found = 0.0;

  bool operator==(const PassageFeatureRow&) const = default;
};

// One row per passage, ranks counted from `start_rank`. `question_terms`
// are the question's coverage tokens, sorted and without repeats.
std::vector<PassageFeatureRow> passage_feature_rows(std::span<const InstantAnswerPassage> passages,
                                                    std::size_t start_rank, std::span<const double> scores,
                                                    std::optional<double> best_score,
                                                    const std::optional<InstantAnswerScores>& answer,
                                                    std::span<const std::string> answer_labels,
                                                    std::span<const std::string> question_terms);

// Per passage: "{text}\n\n{next_text}" when it has a following chunk, its
// index (from `start`) is below `limit` and the chunk is not excluded.
std::vector<std::optional<std::string>> passage_texts_with_second_note(std::span<const InstantAnswerPassage> passages,
                                                                       std::size_t start, std::size_t limit,
                                                                       std::span<const std::string> excluded);

// A passage record as the table search reads it.
struct PassageRecord {
  std::string_view identifier;
  std::string_view text;
};

// Every line is blank or begins with '|' after leading white space.
bool is_table_passage(std::string_view text);

// The candidates of the first record with `identifier` that is a table
// passage and yields more than 12 candidates; `candidates(record)` is the
// builder's candidate step for one passage.
template <typename CandidatesOf>
auto first_table_passage_candidates(std::span<const PassageRecord> records, std::string_view identifier,
                                    CandidatesOf&& candidates)
    -> std::optional<std::invoke_result_t<CandidatesOf&, const PassageRecord&>> {
  for (const PassageRecord& r : records) {
    if (r.identifier != identifier || !is_table_passage(r.text)) continue;
    auto list = candidates(r);
    if (list.size() > 12) return list;
  }
  return std::nullopt;
}

// The text's lines (split at "\n"); every non-blank one becomes "[secret removed]".
std::vector<std::string> mask_nonblank_lines(std::string_view text);

// The lowercased name occurs in one of the (lower-case) texts as a separate
// word: after the start, white space, '(', '"' or '\''; before the end,
// white space or . , ; : ! ? ) " '.
bool name_in_any_text(std::span<const std::string_view> texts, std::string_view name);

}  // namespace bv::core_algo

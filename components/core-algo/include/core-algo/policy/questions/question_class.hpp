#pragma once
// Sorts a question into one of seven classes by an ordered table of
// built-in patterns and a few word tests, and grades how well local
// material answers it. Pure functions over one process-wide pattern table.
#include <cstdint>
#include <string_view>
#include <utility>

namespace bv::core_algo {

enum class QuestionClass : std::uint8_t {
  CodeLocation = 0,
  ConfigLookup = 1,
  Definition = 2,
  Factoid = 3,
  Explanation = 4,  // also the default
  Synthesis = 5,
  Architecture = 6,
};

QuestionClass classify_question(std::string_view question);
// Two questions in one («what is X and how does it work»).
bool is_compound_question(std::string_view question);
// The question is about the user's own work («our API», «this codebase»).
bool mentions_own_context(std::string_view question);
// An explanation, synthesis or architecture question, or one asking for
// reasoning about code.
bool is_reasoning_heavy(std::string_view question);
// A negation («not», «no longer», «n't») that marks a change over time.
bool has_change_over_time_marker(std::string_view question);
// The lowercased text has a word (a run of letters and digits) "no", "nt",
// "not", "never" or "without", or contains "n't" or "no longer".
bool has_negation_marker(std::string_view text);
// The first two white-space words, trimmed to letters and digits and
// lowercased, open an explanation: "why" + do/is/did/are/was/does/were/must,
// "now that", or a first word "since" or "given".
bool starts_with_explanatory_cue(std::string_view text);

enum class LocalAnswerConfidence : std::uint8_t { Strong = 0, Partial = 1, General = 2, Weak = 3 };

struct ConfidenceThresholds {
  double high = 0.66;
  double low = 0.35;
};

// Partial below the low threshold needs a question about the user's own
// work that opens with an explanatory cue (starts_with_explanatory_cue).
LocalAnswerConfidence local_answer_confidence(std::string_view question, ConfidenceThresholds thresholds, double score);

}  // namespace bv::core_algo

#pragma once
// The fallback for turns the rules leave uncertain: a learned classifier
// over the turn's sentence embedding, guarded by word rules that keep
// statements, answers and topic moves out. It can only turn Uncertain into
// LikelyQuestion. Pure functions; any thread may call them.
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core-algo/policy/detection/question_verdict.hpp"

namespace bv::core_algo {

inline constexpr std::size_t kQuestionEmbeddingDims = 384;
inline constexpr float QUESTION_CLASSIFIER_BIAS = 0.752801239f;

// The shipped classifier weights, or none while the shipped table is not
// complete (then no turn is classified: see fallback_question_verdict).
std::optional<std::span<const float, kQuestionEmbeddingDims>> question_classifier_weights();

// The classifier with the shipped weights; Uncertain while they are incomplete.
QuestionVerdict question_embedding_verdict(std::span<const float> v);
// The classifier with the given weights: logistic of the single-precision dot
// product plus the bias; p >= 0.65 LikelyQuestion, p <= 0.35
// LikelyNotQuestion, anything else (a wrong dimension, NaN) Uncertain.
QuestionVerdict question_embedding_verdict(std::span<const float> v, std::span<const float, kQuestionEmbeddingDims> weights);

// The text reads as a statement, an answer fragment or a move to the next topic.
bool is_statement_like(std::string_view text);
// A lowercase fragment that ends with a full stop (the caller trims first).
bool is_lowercase_statement_fragment(std::string_view text);
// The text announces a move to the next item («next question», «moving on»).
bool is_topic_transition(std::string_view text);

// Embeds a text; none when embedding fails or yields no vector.
using QuestionEmbedder = std::function<std::optional<std::vector<float>>(std::string_view)>;

// The whole cascade: the rule verdict, then (for Uncertain) the kana guard,
// the classifier and the statement guards. With the shipped weights
// incomplete the classifier stage acts as if no embedding were available.
QuestionVerdict fallback_question_verdict(std::string_view text, const QuestionEmbedder& embed);
// The same cascade with the given weights.
QuestionVerdict fallback_question_verdict(std::string_view text, const QuestionEmbedder& embed,
                                          std::optional<std::span<const float, kQuestionEmbeddingDims>> weights);

}  // namespace bv::core_algo

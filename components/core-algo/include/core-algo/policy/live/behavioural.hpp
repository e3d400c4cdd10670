#pragma once
// Whether a question asks about the listener personally (an interview's
// behavioural question) rather than about their work.
#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace bv::core_algo {

inline constexpr std::size_t kQuestionEmbeddingLength = 384;

// A logistic model over the sentence embedder. The score stage is active only
// with a complete table of kQuestionEmbeddingLength weights; any other length
// scores 0, as an embedding of the wrong length does.
struct EmbeddingLogistic {
  std::span<const float> weights;
  float bias = 0.0f;
};
// 1 / (1 + e^-(sum w_i e_i + bias)) in single precision, 0 when either the
// table or the embedding is not of the embedder's length.
float logistic_score(const EmbeddingLogistic& model, std::span<const float> embedding);

// The weights published for the behavioural model are incomplete, so the
// built-in model carries no table until a complete one is supplied.
inline constexpr float kBehaviouralBias = -1.5746171474456787f;
inline constexpr std::array<float, 6> kBehaviouralWeightsFirst = {0.3040573f,  0.7877754f,  0.3646121f,
                                                                  0.18306449f, 0.75452894f, 0.18712465f};
inline constexpr std::array<float, 3> kBehaviouralWeightsLast = {0.40413392f, -1.8136731f, 0.29000902f};
EmbeddingLogistic builtin_behavioural_model();

bool is_personal_prompt(std::string_view text);
bool asks_about_work_artefacts(std::string_view text);
bool is_behavioural_question(std::string_view text, std::string_view context, std::span<const float> embedding,
                             std::optional<std::span<const float>> remainder_embedding,
                             const EmbeddingLogistic& model = builtin_behavioural_model());

}  // namespace bv::core_algo

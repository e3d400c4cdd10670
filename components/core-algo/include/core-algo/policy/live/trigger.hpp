#pragma once
// Whether a question heard in a live conversation is answered with a card,
// and how it relates to the questions answered before it.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core-algo/policy/live/behavioural.hpp"
#include "core-algo/policy/live/history.hpp"

namespace bv::core_algo {

// Higher when the two texts ask the same question; none when it cannot score.
using QuestionPairScorer = std::function<std::optional<double>(std::string_view earlier, std::string_view question)>;
using CorrelationIdSource = std::function<std::string()>;

inline constexpr float kRhetoricalBias = -1.3197816610336304f;
inline constexpr std::array<float, 6> kRhetoricalWeightsFirst = {-0.12572472f, -0.10258291f, 1.0118583f,
                                                                 0.28174651f,  0.44282502f,  -0.33328548f};
inline constexpr std::array<float, 3> kRhetoricalWeightsLast = {-0.66358602f, 0.45955741f, -0.59867626f};
// No complete rhetorical table is shipped: the tag confirmation stays off.
EmbeddingLogistic builtin_rhetorical_model();

struct TriggerServices {
  QuestionPairScorer score_question_pair;
  CorrelationIdSource new_correlation_id;
  EmbeddingLogistic rhetorical = builtin_rhetorical_model();
  EmbeddingLogistic behavioural = builtin_behavioural_model();
};

// Microphone question modes.
inline constexpr std::uint8_t kMicQuestionsAll = 0;
inline constexpr std::uint8_t kMicQuestionsClarifyOnly = 1;
inline constexpr std::uint8_t kMicQuestionsOff = 2;

// An earlier question that contrasts with the new one (is_contrasting_repeat)
// counts as similarity 0 in every search of the history.
TriggerDecision decide_question_trigger(ConversationHistory& history, AudioSource source, bool retrigger_repeats,
                                        std::uint8_t mic_question_mode, std::string_view text,
                                        std::vector<float> embedding,
                                        std::optional<std::span<const float>> remainder_embedding, TurnInstant now,
                                        const TriggerServices& services);

// Acronym test: the same content terms once acronyms are folded.
bool same_question_words(std::string_view a, std::string_view b);
std::optional<std::vector<std::string>> back_reference_target(std::string_view text);
double reference_coverage(std::string_view asked_text, std::span<const std::string> words);
bool ends_with_then(std::string_view text);
bool short_pronoun_wh_question(std::string_view text);

}  // namespace bv::core_algo

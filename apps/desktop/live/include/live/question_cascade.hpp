#pragma once
// The question cascade: for one candidate question of the live transcript,
// the verdict (the word rules, then the sentence-embedding fallback), the
// clarification match and the trigger policy, the live answer of a triggered
// question and the three events, in order. Runs on the transcript consumer's
// thread, one question at a time; the history, the embedder and the
// retrieval service lock their own parts inside each call.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "core-algo/policy/detection/question_verdict.hpp"
#include "core-algo/policy/live/history.hpp"
#include "core-algo/policy/live/trigger.hpp"
#include "core-algo/policy/questions/fallback_verdict.hpp"
#include "inference/embedder.hpp"
#include "live/emitter.hpp"
#include "live/live_answer_run.hpp"
#include "records/events.hpp"
#include "transcription/audio.hpp"

namespace bv::live {

// The sentence embedder as the cascade calls it.
QuestionEmbedFn question_embedder(const inference::Embedder& embedder);
// The same through the session's embeddings, which the answer's searches read.
QuestionEmbedFn question_embedder(const inference::Embedder& embedder, std::shared_ptr<SessionEmbeddings> embeddings);

// The classifier weights the fallback uses; none makes it answer Uncertain.
using ClassifierWeights = std::optional<std::span<const float, core_algo::kQuestionEmbeddingDims>>;

// A new random version-4 UUID, lowercase and hyphenated, from OpenSSL's
// random bytes. Panics when the generator cannot give any.
std::string random_uuid_v4();

// The repeat-check score of the registered retrieval service.
core_algo::QuestionPairScorer retrieval_repeat_checker(const AppHandle& app);

// What the live answer of a triggered question is run with.
struct LiveAnswerInputs {
  LiveAnswerContext context;
  AnswerAttemptFn attempt = assemble_live_answer;
  HeardTermVocabularyFn heard_terms = retrieval::heard_term_vocabulary;
};

struct CascadeContext {
  Instant live_clock{};  // the live session's start
  std::shared_ptr<core_algo::ConversationHistory> history{};
  std::uint8_t session_shape = 0;                           // 0 "interview", 1 "live"
  std::uint8_t mic_questions = core_algo::kMicQuestionsOff;  // 0 "all", 1 "clarify_only", 2 "off"
  EmitterPtr cascade_emitter{};
  core_algo::QuestionPairScorer repeat_checker{};
  LiveAnswerInputs live_answer;
  EmitterPtr context_emitter{};
  EmitterPtr trigger_emitter{};
  // The process's own services; tests replace them.
  std::function<Instant()> now = [] { return std::chrono::steady_clock::now(); };
  core_algo::CorrelationIdSource new_id = random_uuid_v4;
  std::function<std::uint64_t()> pairs_scored = [] { return retrieval::cross_encoder_pairs_scored.load(); };
  ClassifierWeights classifier_weights = core_algo::question_classifier_weights();
};

struct CascadeTiming {
  std::optional<std::pair<std::int64_t, std::int64_t>> search_span;  // retrieval start and end
  std::optional<std::int64_t> answer_time;  // after "live-answer-context-event"
  std::optional<std::uint64_t> pairs;       // pairs scored during the live answer
  std::string outcome = "none";             // "none", "supp" or "trig"
  std::int64_t resolved_time = 0;
  bool question = false;  // the effective verdict was LikelyQuestion

  bool operator==(const CascadeTiming&) const = default;
};

// The rule verdict, else (outside Japanese text) the embedding classifier
// guarded by the statement tests; an embedding failure writes "[TB-01]".
core_algo::QuestionVerdict detect_question_with_embedding(std::string_view text, const QuestionEmbedFn& embed,
                                                          ClassifierWeights weights =
                                                              core_algo::question_classifier_weights());

// The decision when the utterance restates or clarifies the pending question.
std::optional<core_algo::TriggerDecision> history_match_for_question(
    core_algo::ConversationHistory& history, transcription::AudioSource source, std::uint8_t session_shape,
    std::uint8_t mic_questions, std::string_view text, core_algo::TurnInstant now,
    const core_algo::CorrelationIdSource& new_id);

// The embedding of what an asked-to-repeat cue leaves; none without a cue
// or when embedding fails.
std::optional<std::vector<float>> repeat_cue_for_question(std::string_view text, const QuestionEmbedFn& embed);

// The front end's form of a decision.
records::QuestionTriggerPayload trigger_payload(const core_algo::TriggerDecision& decision, bool unsure);

CascadeTiming run_question_cascade(const CascadeContext& context, transcription::AudioSource source,
                                   std::string_view question, const QuestionEmbedFn& embed);

}  // namespace bv::live

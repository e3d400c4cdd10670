#pragma once
// Scoring one practice answer against the user's own material: the checks of
// the question and the answer, the material (a heading's section from the
// local index, or the card the live answer would show over retrieved
// passages), the coverage of the material's key sentences by the answer, the
// stored attempt and the opt-in "[PR-01]" line. Everything runs on the
// caller's thread; the local index lock and the private sessions lock are
// taken one after the other, never together.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "private-stores/private_sessions.hpp"
#include "records/args.hpp"
#include "records/command_args.hpp"
#include "records/results.hpp"
#include "retrieval/retrieval.hpp"

namespace bv::practice {

using retrieval::AppHandle;
using retrieval::RetrievalState;

inline constexpr std::string_view kShortVectorsText = "the embedder returned a vector per sentence short";
// At most this many texts go to the embedder at once.
inline constexpr std::size_t kEmbedBatch = 8;
// How many chunks of one file a heading question reads.
inline constexpr std::uint32_t kSectionChunks = 200;
// Passages asked for without a source, and with one (filtered down to 6 after).
inline constexpr std::uint32_t kFeedbackSearch = 6;
inline constexpr std::uint32_t kSourceFeedbackSearch = 50;

// The milliseconds of one call's stages; t5 is the attempt's storing. Each
// adds whole milliseconds of a monotonic clock, rounded down.
struct PracticeTimings {
  unsigned __int128 t1 = 0;  // the material: the passage search, or the chunk read and section
  unsigned __int128 t2 = 0;  // the reranker inside the sentence scorer
  unsigned __int128 t3 = 0;  // the answer check inside the sentence scorer
  unsigned __int128 t4 = 0;  // loading the embedder and embedding, over all batches
  unsigned __int128 t5 = 0;
  std::uint64_t n = 0;  // texts sent to the embedder
};

// What practice reaches of the retrieval service, as callables so that a
// test can stand in for any of them.
struct PracticeModels {
  // (query, how many) to passages best first; code widening on.
  std::function<Result<std::vector<records::PassageHit>>(std::string_view query, std::uint32_t k)> search;
  // One reranker score per text, through the "rerank" score cache.
  std::function<Result<std::vector<double>>(std::string_view query, std::span<const std::string> texts)> rerank;
  // One answer-check score per text.
  std::function<Result<std::vector<double>>(std::string_view query, std::span<const std::string> texts)> check;
  // Fetches the embedder from its idle-unload slot (loading it when
  // unloaded) and embeds one batch: the loader's error text, or the
  // embedding error's.
  std::function<Result<std::vector<std::vector<float>>>(std::span<const std::string> texts)> embed;
};

// The retrieval service's search, reranker, answer check and embedder slot.
PracticeModels retrieval_models(RetrievalState& state, const AppHandle& app);

// The question checks, in order, each with its fixed text.
Result<void> validate_practice_question(const records::PracticeQuestionDto& question);

// A spoken English answer with its misheard words replaced by terms of the
// material, when the heard-term vocabulary is already built and not empty;
// any other answer unchanged. Never builds the vocabulary.
std::string repair_spoken_answer(std::string_view answer, std::span<const std::string> material, bool spoken);

// The instant answer's sentence scorer for practice: the reranker, then the
// answer check on the best four, blended; adds to t2 and t3.
Result<std::vector<double>> score_sentences_practice(const PracticeModels& models, PracticeTimings& timings,
                                                     std::string_view question, std::span<const std::string> sentences);

// The covered and missed checklist sentences, the unsupported answer
// sentences and the covered fraction (noAnswer false, no source).
Result<records::PracticeFeedback> measure_practice_coverage(const PracticeModels& models, std::string_view question,
                                                            std::span<const std::string> checklist,
                                                            std::string_view answer,
                                                            std::span<const std::string> material,
                                                            PracticeTimings& timings);

// The card the live answer would show over the passages, then its coverage;
// the no-answer record without passages, card, a shown card or a checklist.
Result<records::PracticeFeedback> practice_coverage(const PracticeModels& models, PracticeTimings& timings,
                                                    std::span<const records::PassageHit> passages,
                                                    std::string_view question, std::string_view answer);

// The body of practice_feedback over given models; the call's timings are
// copied to `timings` when given.
Result<records::PracticeFeedback> record_practice_feedback(RetrievalState& state, const PracticeModels& models,
                                                           private_stores::PrivateSessionsDb& sessions,
                                                           const records::PracticeFeedbackArgs& args,
                                                           PracticeTimings* timings = nullptr);
// The same over the retrieval service's own models.
Result<records::PracticeFeedback> record_practice_feedback(const AppHandle& app, RetrievalState& state,
                                                           private_stores::PrivateSessionsDb& sessions,
                                                           const records::PracticeFeedbackArgs& args,
                                                           PracticeTimings* timings = nullptr);

// The fixed record of a question without material.
records::PracticeFeedback no_answer_feedback();

}  // namespace bv::practice

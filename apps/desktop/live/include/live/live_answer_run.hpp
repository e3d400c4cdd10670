#pragma once
// The live answer of one triggered question: the first attempt, then the
// rewritten forms (misheard terms corrected, the trailing question clause,
// the announced topic), each kept only when it scores higher, and the
// payload the front end shows. Runs on the caller's thread; keeps no state
// between questions.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "core-algo/policy/live/heard_terms.hpp"
#include "live/live_answer.hpp"
#include "records/answer.hpp"
#include "records/enums.hpp"
#include "retrieval/retrieval.hpp"

namespace bv::live {

// One answer attempt: (context, search text, question text). The program
// passes assemble_live_answer; tests pass scripted attempts.
using AnswerAttemptFn =
    std::function<Result<AnswerAttempt>(const LiveAnswerContext&, std::string_view search_text,
                                        std::string_view question_text)>;

// The installed heard-term vocabulary, or null while there is none.
using HeardTermVocabularyFn = std::function<const core_algo::VocabularySet*()>;

struct LiveAnswerRequest {
  LiveAnswerContext context;  // application handle, scorers' service, multilingual model getter
  records::AudioSource source = records::AudioSource::Loopback;
  std::string search_text{};
  std::string question_text{};
  std::string correlation_id{};
  Instant session_start{};
  // Microseconds since session_start.
  std::int64_t t2_final = 0;
  std::int64_t t3_cascade_resolved = 0;
  std::int64_t t3_trigger_resolved = 0;
  // Where the retrieval marks are read; the process's monotonic clock.
  std::function<Instant()> now = [] { return std::chrono::steady_clock::now(); };
  HeardTermVocabularyFn heard_terms = retrieval::heard_term_vocabulary;
};

struct PipelineState {
  AnswerAttempt best{};
  std::optional<AnswerAttempt> second{};  // the attempt a rewrite displaced
  std::vector<core_algo::HeardTermReplacement> replacements{};
  bool rewritten = false;  // a follow-up or topic rewrite won
};

// The attempt's score for comparisons: minus infinity without an answer.
double attempt_score(const AnswerAttempt& attempt);

// The topic variants' keep rule: a strictly higher score wins unless it only
// has weak support where the best has not.
PipelineState keep_better_answer(PipelineState state, AnswerAttempt candidate);

// Key terms of passages: candidates by weight (stable), once per full
// lower-case form, at most 20.
inline constexpr std::size_t kMaxCandidateKeyterms = 20;
std::vector<std::string> passage_key_terms(std::span<const records::PassageHit> passages);

// Microseconds from `start` to `at`, whole seconds and truncated nanoseconds.
std::int64_t micros_since(Instant start, Instant at);

// The whole pipeline; the first error an attempt returned ends it.
Result<records::LiveAnswerContextPayload> run_live_answer(const LiveAnswerRequest& request,
                                                          const AnswerAttemptFn& attempt);

}  // namespace bv::live

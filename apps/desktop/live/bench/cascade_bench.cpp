// One question cascade with a triggered live answer over the answer tests'
// material: the real embedder, reranker and answer check on the real engine.
// Reports the time from the final transcript to "live-answer-context-event"
// beside the 300 ms target, the answer attempts run and the pairs scored.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "answer_material.hpp"
#include "live/question_cascade.hpp"

namespace {

using namespace bv;
using namespace bv::live;

using bench::answer_material;

// Notes when the context event goes out.
struct ContextClock final : EventEmitter {
  // Each matching event overwrites the time, so after a cascade returns this holds the moment its
  // context event went out.
  std::chrono::steady_clock::time_point sent{};
  Result<void> emit(std::string_view event, std::string) override {
    if (event == "live-answer-context-event") sent = std::chrono::steady_clock::now();
    return {};
  }
};

void BM_TriggeredCascade(benchmark::State& state) {
  bench::AnswerMaterial& m = answer_material();
  auto events = std::make_shared<ContextClock>();
  std::int64_t attempts = 0;
  CascadeContext cascade{.live_answer = {.context = m.context(),
                                         .attempt = [&attempts](const LiveAnswerContext& context,
                                                                std::string_view search, std::string_view question) {
                                           ++attempts;
                                           return assemble_live_answer(context, search, question);
                                         }}};
  // One emitter serves all three roles, so its clock sees the context event whichever role sends
  // it.
  cascade.cascade_emitter = cascade.context_emitter = cascade.trigger_emitter = events;
  cascade.repeat_checker = retrieval_repeat_checker(*m.app_);
  const QuestionEmbedFn embed = question_embedder(*m.embedder);
  double to_context_ms = 0;
  std::uint64_t pairs = 0;
  std::int64_t cascades = 0;
  for (auto _ : state) {
    // Every round asks the same question, so scores and history left from the round before could
    // spare it work or make it look like a repeat. The reset stays outside the measured time.
    state.PauseTiming();
    (*m.retrieval().rerank_scores.lock())->clear();
    (*m.retrieval().answer_check_scores.lock())->clear();
    cascade.history = std::make_shared<core_algo::ConversationHistory>();
    cascade.live_clock = std::chrono::steady_clock::now();
    state.ResumeTiming();
    const auto final_at = std::chrono::steady_clock::now();
    const CascadeTiming timing =
        run_question_cascade(cascade, transcription::AudioSource::Loopback, "When do deploys run every night?", embed);
    // Also guards the dereference of the pair count below.
    if (timing.outcome != "trig" || !timing.pairs) {
      state.SkipWithError("the question was not answered");
      break;
    }
    // Ends at the event rather than at the cascade's return, so it can be shorter than the
    // iteration time.
    to_context_ms += std::chrono::duration<double, std::milli>(events->sent - final_at).count();
    pairs += *timing.pairs;
    ++cascades;
  }
  // A failure in the first round leaves nothing to average, and the means below would divide by
  // zero.
  if (cascades == 0) return;
  const double n = static_cast<double>(cascades);
  state.counters["final_to_context_ms"] = to_context_ms / n;
  // A mean of 150 ms gives 0.5; above 1 the target is missed.
  state.counters["target_ratio"] = to_context_ms / n / 300.0;
  state.counters["attempts"] = static_cast<double>(attempts) / n;
  state.counters["scored_pairs"] = static_cast<double>(pairs) / n;
}
// Each repetition averages its own 30 cascades from fresh counters, while the material is built
// only once per program.
BENCHMARK(BM_TriggeredCascade)->Unit(benchmark::kMillisecond)->Iterations(30)->Repetitions(3);

}  // namespace

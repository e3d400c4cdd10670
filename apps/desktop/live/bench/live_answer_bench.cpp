// One live answer attempt over the answer tests' material: the retrieval
// service on a real store with the generated embedder, reranker and answer
// check on the real engine. Reports the cross-encoder pairs scored per
// attempt beside the time; the score caches are emptied before each run so
// every attempt scores its sentences.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "answer_material.hpp"

namespace {

using namespace bv;
using namespace bv::live;

using bench::answer_material;

void BM_AssembleLiveAnswer(benchmark::State& state) {
  bench::AnswerMaterial& m = answer_material();
  const LiveAnswerContext context = m.context();
  const std::string question = "When do deploys run every night?";
  std::uint64_t pairs = 0;
  std::int64_t attempts = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (*m.retrieval().rerank_scores.lock())->clear();
    (*m.retrieval().answer_check_scores.lock())->clear();
    const std::uint64_t before = retrieval::cross_encoder_pairs_scored.load();
    state.ResumeTiming();
    auto attempt = assemble_live_answer(context, question, question);
    benchmark::DoNotOptimize(attempt);
    if (!attempt || !attempt->card) {
      state.SkipWithError("the attempt gave no card");
      break;
    }
    pairs += retrieval::cross_encoder_pairs_scored.load() - before;
    ++attempts;
  }
  if (attempts > 0) state.counters["scored_pairs"] = static_cast<double>(pairs) / static_cast<double>(attempts);
}
BENCHMARK(BM_AssembleLiveAnswer)->Unit(benchmark::kMillisecond)->Iterations(50)->Repetitions(3);

}  // namespace

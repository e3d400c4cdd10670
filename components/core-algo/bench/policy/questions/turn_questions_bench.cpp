// The per-turn path of question detection on one long final segment:
// fragment joining, splitting, the rule verdict and the class.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "base/clock.hpp"
#include "core-algo/policy/detection/question_verdict.hpp"
#include "core-algo/policy/questions/fragment_join.hpp"
#include "core-algo/policy/questions/question_class.hpp"
#include "core-algo/policy/questions/split_questions.hpp"

namespace {

using namespace bv::core_algo;

// About 300 characters, three questions in one turn.
const std::string kSegment =
    "Okay, so what is the retry policy of the ingestion service when the upstream queue is full and messages "
    "keep arriving faster than we can process them? And how does the backoff interact with the circuit breaker "
    "we added last quarter? Also, where is the timeout for the batch writer configured in staging?";

void BM_QuestionsPerTurnPath(benchmark::State& state) {
  FragmentJoiner joiner;
  bv::Instant now{};
  std::size_t questions = 0;
  for (auto _ : state) {
    now += std::chrono::seconds(30);
    for (const std::string& turn : join_transcript_fragment(joiner, AudioSource::Loopback, kSegment, now)) {
      for (const std::string& q : split_into_questions(turn)) {
        benchmark::DoNotOptimize(detect_question(q));
        benchmark::DoNotOptimize(classify_question(q));
        ++questions;
      }
    }
  }
  state.counters["questions_per_turn"] = benchmark::Counter(static_cast<double>(questions) /
                                                            static_cast<double>(state.iterations()));
  state.SetLabel(std::to_string(kSegment.size()) + " bytes");
}
BENCHMARK(BM_QuestionsPerTurnPath);

}  // namespace

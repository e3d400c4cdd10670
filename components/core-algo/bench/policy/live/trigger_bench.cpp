// One trigger decision against a full conversation history of 256 answered
// questions: similarity scan, candidate scoring and the word gates.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "core-algo/policy/live/contrast.hpp"
#include "core-algo/policy/live/trigger.hpp"

namespace {

using namespace bv::core_algo;

std::vector<float> random_embedding(std::mt19937& rng) {
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> e(kQuestionEmbeddingLength);
  for (float& x : e) x = d(rng);
  return e;
}

void BM_TriggerDecisionFullHistory(benchmark::State& state) {
  std::mt19937 rng(7);
  ConversationHistory history;
  std::uint64_t now = 1000;
  for (int i = 0; i < 256; ++i) {
    history.push_turn(AudioSource::Loopback, random_embedding(rng),
                      "How does the ingestion service number " + std::to_string(i) + " retry?", "t" + std::to_string(i),
                      now++, 0, std::nullopt);
    history.record_question("How does it retry?", "a" + std::to_string(i), AudioSource::Loopback);
  }
  int id = 0;
  const TriggerServices services{[](std::string_view, std::string_view) { return std::optional<double>(0.1); },
                                 [&id] { return "id-" + std::to_string(++id); }};
  std::size_t triggered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<float> question = random_embedding(rng);
    now += 10;
    state.ResumeTiming();
    auto d = decide_question_trigger(history, AudioSource::Loopback, false, kMicQuestionsOff,
                                     "Why does the backoff of the batch writer interact with the circuit breaker?",
                                     std::move(question), std::nullopt, TurnInstant{now, 0}, services);
    triggered += std::holds_alternative<TriggeredQuestion>(d) ? 1 : 0;
    benchmark::DoNotOptimize(d);
  }
  state.counters["triggered"] = benchmark::Counter(static_cast<double>(triggered), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TriggerDecisionFullHistory);

// Two 15-word questions that differ only in a value, so every step runs.
void BM_ContrastingRepeatFifteenWords(benchmark::State& state) {
  const std::string earlier = "How do we migrate the billing database from postgres to mysql during the first week?";
  const std::string question = "How do we migrate the billing database from postgres to mysql during the second week?";
  for (auto _ : state) benchmark::DoNotOptimize(is_contrasting_repeat(earlier, question));
}
BENCHMARK(BM_ContrastingRepeatFifteenWords);

}  // namespace

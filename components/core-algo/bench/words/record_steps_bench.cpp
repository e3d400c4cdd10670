#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "core-algo/words/record_steps.hpp"

namespace {

struct Turn {
  std::vector<float> embedding;
  std::string text;
  std::string correlation_id;
};

// A full conversation history: 256 turns of 384 values each.
void BM_EarlierTurnMatches(benchmark::State& state) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<Turn> turns(256);
  for (std::size_t i = 0; i < turns.size(); ++i) {
    turns[i].embedding.resize(384);
    for (float& v : turns[i].embedding) v = value(rng);
    turns[i].text = "earlier question " + std::to_string(i);
    turns[i].correlation_id = "id-" + std::to_string(i);
  }
  std::vector<float> q(384);
  for (float& v : q) v = value(rng);
  auto never = [](std::string_view, std::string_view) { return false; };
  for (auto _ : state) {
    auto best = bv::core_algo::best_earlier_turn_match<Turn>(turns, q, "new question", never);
    benchmark::DoNotOptimize(best);
  }
}
BENCHMARK(BM_EarlierTurnMatches);

}  // namespace

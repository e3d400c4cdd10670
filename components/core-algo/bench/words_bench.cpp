#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "core-algo/words/name_phrases.hpp"
#include "core-algo/words/record_steps.hpp"
#include "core-algo/words/sort_orders.hpp"
#include "core-algo/words/subject_phrases.hpp"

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

// A retrieved passage of about 4 KB with names, versions and negations.
const std::string& passage() {
  static const std::string text = [] {
    const char* sentences[] = {
        "We moved from Windows 10 to Ubuntu 22.04, then to Fedora.",
        "Instead of Acme, the Platform Team chose Globex Cloud for the rollout.",
        "The Berlin Office reported faster builds than the Paris Office (see notes).",
        "Kubernetes runs on Google Cloud's nodes and Azure-hosted Postgres.",
        "Latency rose in March 2021 but the cache held.",
    };
    std::string out;
    for (std::size_t i = 0; out.size() < 4096; ++i) {
      out += sentences[i % 5];
      out += ' ';
    }
    return out;
  }();
  return text;
}

void BM_NameRuns(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bv::core_algo::name_runs(passage()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * passage().size()));
}
BENCHMARK(BM_NameRuns);

void BM_CapitalisedNameRuns(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bv::core_algo::capitalised_name_runs(passage()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * passage().size()));
}
BENCHMARK(BM_CapitalisedNameRuns);

void BM_ContainsPhraseNotNegated(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(bv::core_algo::contains_phrase_not_negated(passage(), "Globex Cloud rollout"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * passage().size()));
}
BENCHMARK(BM_ContainsPhraseNotNegated);

// Key terms of a live answer card: a few hundred candidates.
void BM_SortKeyTerms(benchmark::State& state) {
  struct KeyTerm {
    double score;
  };
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> value(0.0, 10.0);
  std::vector<KeyTerm> base(400);
  for (auto& k : base) k.score = value(rng);
  for (auto _ : state) {
    std::vector<KeyTerm> v = base;
    bv::core_algo::sort_key_terms(std::span(v));
    benchmark::DoNotOptimize(v.data());
  }
}
BENCHMARK(BM_SortKeyTerms);

}  // namespace

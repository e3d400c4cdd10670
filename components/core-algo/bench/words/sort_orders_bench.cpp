#include <benchmark/benchmark.h>

#include <random>
#include <span>
#include <vector>

#include "core-algo/words/sort_orders.hpp"

namespace {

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

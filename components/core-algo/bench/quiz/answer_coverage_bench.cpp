// Answer coverage for one practice answer once its sentences are embedded.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "core-algo/quiz/answer_coverage.hpp"

namespace bv::core_algo {
namespace {

std::vector<std::vector<float>> vectors(std::mt19937& rng, std::size_t count) {
  std::normal_distribution<float> value(0, 1);
  std::vector<std::vector<float>> out(count, std::vector<float>(384));
  for (auto& v : out)
    for (auto& x : v) x = value(rng);
  return out;
}

std::vector<std::string> sentences(std::string_view stem, std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i)
    out.push_back("The " + std::string(stem) + " " + std::to_string(i) +
                  " replica ships every change to followers within 5 seconds, but the leader renews its lease first.");
  return out;
}

void BM_AnswerCoverage10x40x60(benchmark::State& state) {
  std::mt19937 rng(384);
  auto checklist = sentences("checklist", 10);
  auto answers = sentences("answer", 40);
  auto sources = sentences("source", 60);
  auto cv = vectors(rng, 10), av = vectors(rng, 40), sv = vectors(rng, 60);
  std::vector<std::string> texts = {sources[0], sources[1], sources[2]};
  CoverageInput in{"How does replication work?", checklist, cv, answers, av, sources, sv, texts};
  for (auto _ : state) {
    auto result = answer_coverage(in);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_AnswerCoverage10x40x60)->Unit(benchmark::kMillisecond);

// The floor under the call: only the cosines it takes (every checklist
// vector against the answers, every answer vector against the sources).
void BM_AnswerCoverageCosinesOnly(benchmark::State& state) {
  std::mt19937 rng(384);
  auto cv = vectors(rng, 10), av = vectors(rng, 40), sv = vectors(rng, 60);
  for (auto _ : state) {
    float sum = 0;
    for (const auto& c : cv) sum += max_cosine_similarity(c, av);
    for (const auto& a : av) sum += max_cosine_similarity(a, sv);
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_AnswerCoverageCosinesOnly)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bv::core_algo

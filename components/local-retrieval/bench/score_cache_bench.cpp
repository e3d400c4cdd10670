// A score-cache hit as reranking meets it: the key of a question over 20
// passages of 2 KB, then the scan of a full cache (64 rerank entries, 2048
// answer-check entries) whose hit is the last entry, the slowest place.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "local-retrieval/idle_cache/idle_cache.hpp"

namespace bv::local_retrieval {
namespace {

std::vector<std::string> passages() {
  std::vector<std::string> out;
  for (int p = 0; p < 20; ++p) {
    std::string text;
    while (text.size() < 2048) text += "passage " + std::to_string(p) + " holds words about the kept folder ";
    text.resize(2048);
    out.push_back(std::move(text));
  }
  return out;
}

void BM_ScoreCacheKey(benchmark::State& state) {
  const auto texts = passages();
  for (auto _ : state) benchmark::DoNotOptimize(score_cache_key("rerank", "how does the sync work", texts));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 20 * 2048);
}
BENCHMARK(BM_ScoreCacheKey);

void BM_ScoreCacheHit(benchmark::State& state) {
  const auto capacity = static_cast<std::size_t>(state.range(0));
  const auto texts = passages();
  ScoreCache cache(capacity);
  for (std::size_t i = 0; i + 1 < capacity; ++i)
    cache.put(score_cache_key("rerank", "question " + std::to_string(i), texts), std::vector<double>(20, 0.5));
  cache.put(score_cache_key("rerank", "how does the sync work", texts), std::vector<double>(20, 0.75));
  for (auto _ : state) {
    auto scores = cache.get(score_cache_key("rerank", "how does the sync work", texts));
    if (!scores) state.SkipWithError("the key was not found");
    benchmark::DoNotOptimize(scores);
  }
}
BENCHMARK(BM_ScoreCacheHit)->Arg(64)->Arg(2048)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bv::local_retrieval

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "core-algo/text/coverage.hpp"
#include "core-algo/text/patterns.hpp"
#include "core-algo/text/sentences.hpp"
#include "core-algo/text/unicode.hpp"

namespace {

// About 1 MB of prose with the marks the splitter looks at: abbreviations,
// decimals, colons, brackets, title lines, blank lines and table rows.
const std::string& prose_megabyte() {
  static const std::string text = [] {
    const char* sentences[] = {
        "Dr. Smith reviewed the quarterly numbers before the meeting.",
        "Revenue grew 3.5 percent, e.g. in the northern region.",
        "The old policy was replaced by the new one in 2019.",
        "Note: the team (led by Ms. Lee) still owns the rollout!",
        "Why did latency rise to 20 ms. during the load test?",
        "Caf\xC3\xA9 owners in M\xC3\xBCnchen were surveyed about prices.",
        "Previously the service ran on three nodes; now it runs on five.",
    };
    std::mt19937 rng(7);
    std::string out;
    out.reserve(1 << 20);
    while (out.size() < (1u << 20)) {
      switch (rng() % 12) {
        case 0: out += "\n\nKey Results\n"; break;
        case 1: out += "\n| metric | value |\n| p95 | 20 ms. |\n"; break;
        default: out += sentences[rng() % 7]; out += ' ';
      }
    }
    return out;
  }();
  return text;
}

void BM_SplitSentencesMegabyte(benchmark::State& state) {
  const std::string& text = prose_megabyte();
  std::size_t spans = 0;
  for (auto _ : state) {
    auto out = bv::core_algo::split_sentences("bench", text);
    spans = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["spans"] = static_cast<double>(spans);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_SplitSentencesMegabyte)->Unit(benchmark::kMillisecond);

// The freshness test of the instant answers over the same text: lowercase,
// then every match of the past-reference pattern.
void BM_PastReferenceMatchesMegabyte(benchmark::State& state) {
  const std::string& text = prose_megabyte();
  const auto& pattern = bv::core_algo::past_reference_pattern();
  std::size_t matches = 0;
  for (auto _ : state) {
    std::string lower = bv::core_algo::to_lowercase(text);
    auto found = pattern.find_all(lower);
    matches = found.size();
    benchmark::DoNotOptimize(found.data());
  }
  state.counters["matches"] = static_cast<double>(matches);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_PastReferenceMatchesMegabyte)->Unit(benchmark::kMillisecond);

void BM_CoverageTokensMegabyte(benchmark::State& state) {
  const std::string& text = prose_megabyte();
  for (auto _ : state) {
    auto tokens = bv::core_algo::coverage_tokens(text);
    benchmark::DoNotOptimize(tokens.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_CoverageTokensMegabyte)->Unit(benchmark::kMillisecond);

}  // namespace

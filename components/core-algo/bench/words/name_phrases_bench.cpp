// The name and subject phrase finders over one retrieved passage.
#include <benchmark/benchmark.h>

#include <string>

#include "core-algo/words/name_phrases.hpp"
#include "core-algo/words/subject_phrases.hpp"

namespace {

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

}  // namespace

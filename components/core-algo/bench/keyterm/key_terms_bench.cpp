#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "core-algo/keyterm/key_terms.hpp"

namespace {

// Eight retrieved passages of about 1.5 KB with names, acronyms and hashes.
const std::vector<std::string>& passages() {
  static const std::vector<std::string> texts = [] {
    const char* sentences[] = {
        "The Payments team moved from RabbitMQ to Kafka in 2021.",
        "Alice Moreno leads the New York Stock Exchange Group integration.",
        "Deploy with the AWS CLI, then check the Grafana board.",
        "Build 3F2A9C1B-77D0-4E1A-9B2C-5D6E7F8A9B0C failed on Tuesday.",
        "we keep lower case notes here as well.",
    };
    std::mt19937 rng(9);
    std::vector<std::string> out;
    for (int p = 0; p < 8; ++p) {
      std::string text;
      while (text.size() < 1500) {
        text += sentences[rng() % 5];
        text += ' ';
      }
      out.push_back(text);
    }
    return out;
  }();
  return texts;
}

void BM_ExtractKeyTerms(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& p : passages()) {
      benchmark::DoNotOptimize(bv::core_algo::extract_key_terms(p));
      bytes += p.size();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ExtractKeyTerms);

}  // namespace

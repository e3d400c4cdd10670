#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "core-algo/instant/instant_answer.hpp"

namespace {

// Eight passages of about 1,500 characters of mixed prose, bullets and numbers.
const std::vector<std::string>& passage_texts() {
  static const std::vector<std::string> texts = [] {
    const char* sentences[] = {
        "The deploy pipeline runs every night at two and pushes images to the registry.",
        "Atlas is maintained by the platform team under Maria Lopez.",
        "- Rotate the signing key every 90 days.\n- Keep the backup in config/keys.yaml.\n",
        "## Release Calendar\nThe next release ships in May with 12 fixes.",
        "Requests are limited to 300 per minute for each client.",
        "The staging cluster has 3 replicas while production runs 5.",
    };
    std::mt19937 rng(5);
    std::vector<std::string> out;
    for (int p = 0; p < 8; ++p) {
      std::string t;
      while (t.size() < 1500) {
        t += sentences[rng() % 6];
        t += ' ';
      }
      out.push_back(std::move(t));
    }
    return out;
  }();
  return texts;
}

void BM_BuildInstantAnswer(benchmark::State& state) {
  static const std::vector<std::string> labels = {"c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7"};
  std::vector<bv::core_algo::InstantAnswerPassage> passages;
  for (std::size_t i = 0; i < 8; ++i)
    passages.push_back({labels[i], "docs/notes.md", passage_texts()[i], std::nullopt, std::nullopt});
  bv::core_algo::SentenceScorer scorer = [](std::string_view, std::span<const std::string> texts)
      -> bv::Result<std::vector<double>> {
    std::vector<double> out;
    for (const std::string& t : texts) out.push_back(static_cast<double>(t.size() % 97) / 97.0);
    return out;
  };
  for (auto _ : state) {
    auto got = bv::core_algo::build_instant_answer("How many replicas does the staging cluster run?", passages, 8,
                                                   false, scorer);
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_BuildInstantAnswer)->Unit(benchmark::kMicrosecond);

}  // namespace

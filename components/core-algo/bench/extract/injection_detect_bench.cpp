#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "core-algo/extract/injection_detect.hpp"

namespace {

// About 100 KB of clean ASCII prose with words close to the detectors'
// vocabulary, so the scans do real work without firing.
const std::string& clean_ascii_100k() {
  static const std::string text = [] {
    const char* sentences[] = {
        "The system prompt for the kiosk shows the previous order.",
        "Ignore the noise in the data when you read the chart.",
        "Our model note lists every rule for the release train.",
        "If you are an admin, open the role settings page.",
        "See [the docs](https://example.org/guide) for more instructions.",
        "Revenue grew 5% while costs fell by a third in March.",
    };
    std::mt19937 rng(11);
    std::string out;
    while (out.size() < 100 * 1024) {
      out += sentences[rng() % 6];
      out += (rng() % 5 == 0) ? "\n" : " ";
    }
    return out;
  }();
  return text;
}

void BM_DetectInjectionCleanAscii100K(benchmark::State& state) {
  const std::string& text = clean_ascii_100k();
  for (auto _ : state) benchmark::DoNotOptimize(bv::core_algo::detect_prompt_injection(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DetectInjectionCleanAscii100K);

void BM_StripInjectionCleanAscii100K(benchmark::State& state) {
  const std::string& text = clean_ascii_100k();
  for (auto _ : state) benchmark::DoNotOptimize(bv::core_algo::strip_injected_sentences(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StripInjectionCleanAscii100K);

}  // namespace

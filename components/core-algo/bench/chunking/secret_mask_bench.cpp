#include <benchmark/benchmark.h>

#include <string>

#include "core-algo/chunking/prose_chunker.hpp"
#include "core-algo/chunking/secret_mask.hpp"

namespace {
// About 1 MB of clean prose (no secrets): every detector scans and finds nothing.
const std::string& clean_megabyte() {
  static const std::string text = [] {
    static const char* kWords[] = {"the", "index", "keeps", "every", "passage", "of", "a", "folder", "and",
                                   "answers", "questions", "quickly", "while", "people", "talk", "about", "keys"};
    std::string s;
    std::uint32_t x = 777;
    int section = 0;
    while (s.size() < (1u << 20)) {
      s += "## Part " + std::to_string(section++) + "\n\n";
      for (int w = 0; w < 360; ++w) {
        x = x * 1103515245u + 12345u;
        s += kWords[(x >> 16) % std::size(kWords)];
        s += (w % 90 == 89) ? ".\n\n" : " ";
      }
    }
    return s;
  }();
  return text;
}
}  // namespace

static void BM_MaskCleanMegabyte(benchmark::State& state) {
  const std::string& text = clean_megabyte();
  for (auto _ : state) benchmark::DoNotOptimize(bv::core_algo::mask_secrets(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_MaskCleanMegabyte)->Unit(benchmark::kMillisecond);

// The indexer's path for one page: mask, then chunk the masked text.
static void BM_MaskThenChunkMegabyte(benchmark::State& state) {
  const std::string& text = clean_megabyte();
  for (auto _ : state) {
    auto masked = bv::core_algo::mask_secrets(text);
    benchmark::DoNotOptimize(bv::core_algo::chunk_single_text(masked.text));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_MaskThenChunkMegabyte)->Unit(benchmark::kMillisecond);

#include <benchmark/benchmark.h>

#include <string>

#include "core-algo/chunking/prose_chunker.hpp"

namespace {
// About 1 MB of clean prose: headed sections of paragraphs of ordinary words.
const std::string& megabyte_of_prose() {
  static const std::string text = [] {
    static const char* kWords[] = {"the", "index", "keeps", "every", "passage", "of", "a", "folder", "and",
                                   "answers", "questions", "quickly", "while", "people", "talk", "about", "work"};
    std::string s;
    std::uint32_t x = 12345;
    int section = 0;
    while (s.size() < (1u << 20)) {
      s += "## Section " + std::to_string(section++) + "\n\n";
      for (int p = 0; p < 4; ++p) {
        for (int w = 0; w < 90; ++w) {
          x = x * 1103515245u + 12345u;
          s += kWords[(x >> 16) % std::size(kWords)];
          s += (w % 15 == 14) ? ". " : " ";
        }
        s += "\n\n";
      }
    }
    return s;
  }();
  return text;
}
}  // namespace

static void BM_ChunkOneMegabyteOfProse(benchmark::State& state) {
  const std::string& text = megabyte_of_prose();
  for (auto _ : state) {
    auto chunks = bv::core_algo::chunk_single_text(text);
    benchmark::DoNotOptimize(chunks);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ChunkOneMegabyteOfProse)->Unit(benchmark::kMillisecond);

// Code terms and readability counts of the chunks of a 5,000-line source file,
// as the index store computes them for every code chunk it writes.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core-algo/chunking/code_chunker.hpp"
#include "core-algo/extract/code_readability.hpp"
#include "core-algo/extract/code_terms.hpp"

namespace {

const std::vector<bv::core_algo::CodeChunk>& chunks() {
  static const std::vector<bv::core_algo::CodeChunk> c = [] {
    std::string src;
    for (int i = 0; i < 1000; ++i) {
      std::string n = std::to_string(i);
      src += "/// Loads the configuration file number " + n + " and retries on failure.\n"
             "pub fn parseConfigFile" + n + "(path: &str, maxRetries: u32) -> Result<Config> {\n"
             "    let raw = std::fs::read_to_string(path).map_err(|e| log(\"read failed: config\"))?;\n"
             "    Ok(Config::from_text(&raw, maxRetries)) // parsed value\n}\n";
    }
    return *bv::core_algo::chunk_code_file(src, bv::core_algo::CodeLanguage::Rust, "src/config_loader.rs");
  }();
  return c;
}

void BM_CodeIndexTerms(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& c : chunks()) {
      benchmark::DoNotOptimize(bv::core_algo::code_index_terms("src/config_loader.rs", c.text));
      bytes += c.text.size();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_CodeReadabilityProfile(benchmark::State& state) {
  // A vocabulary of the size the program uses, made of generated entries.
  std::string vocab;
  for (int i = 0; i < 30522; ++i) vocab += "w" + std::to_string(i) + "\n";
  vocab += "configuration\nfile\nnumber\nretries\nfailure\nread\nfailed\nvalue\npath\nraw\n";
  const bv::core_algo::CodeVocabulary vocabulary(std::move(vocab));
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& c : chunks()) {
      benchmark::DoNotOptimize(bv::core_algo::code_readability_profile(c.text, vocabulary));
      bytes += c.text.size();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

}  // namespace

BENCHMARK(BM_CodeIndexTerms)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CodeReadabilityProfile)->Unit(benchmark::kMillisecond);

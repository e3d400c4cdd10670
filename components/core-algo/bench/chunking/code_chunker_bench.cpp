// Chunking one 5,000-line source file per language.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "core-algo/chunking/code_chunker.hpp"

namespace {

using bv::core_algo::CodeLanguage;

// Repeats a 10-line block (a comment, a type and two members) to 5,000 lines.
std::string source_of(CodeLanguage language) {
  std::string out;
  for (int i = 0; out.empty() || static_cast<int>(std::count(out.begin(), out.end(), '\n')) < 5000; ++i) {
    std::string n = std::to_string(i);
    switch (language) {
      case CodeLanguage::TypeScript:
        out += "// Keeps the values of store " + n + ".\nexport class Store" + n +
               " {\n  private items: Map<string, number> = new Map();\n  get(key: string): number | undefined {\n"
               "    return this.items.get(key);\n  }\n  put(key: string, value: number): void {\n"
               "    this.items.set(key, value * " + n + ");\n  }\n}\n";
        break;
      case CodeLanguage::Python:
        out += "# Keeps the values of store " + n + ".\n@dataclass\nclass Store" + n +
               ":\n    def get(self, key):\n        return self.items.get(key)\n\n    def put(self, key, value):\n"
               "        self.items[key] = value * " + n + "\n        return None\n\n";
        break;
      case CodeLanguage::Go:
        out += "// Store" + n + " keeps values.\ntype Store" + n + " struct {\n\titems map[string]int\n}\n\n"
               "func (s *Store" + n + ") Get(key string) int {\n\treturn s.items[key]\n}\n"
               "func (s *Store" + n + ") Put(key string, v int) { s.items[key] = v * " + n + " }\n\n";
        break;
      case CodeLanguage::Rust:
        out += "/// Keeps the values of store " + n + ".\npub struct Store" + n + " {\n    items: HashMap<String, u32>,\n}\n"
               "impl Store" + n + " {\n    pub fn get(&self, key: &str) -> Option<&u32> { self.items.get(key) }\n"
               "    pub fn put(&mut self, key: String, v: u32) {\n        self.items.insert(key, v * " + n + ");\n"
               "    }\n}\n";
        break;
      case CodeLanguage::Java:
        out += "/** Keeps the values of store " + n + ". */\nclass Store" + n +
               " {\n  private final Map<String, Integer> items = new HashMap<>();\n  Integer get(String key) {\n"
               "    return items.get(key);\n  }\n  void put(String key, int v) {\n    items.put(key, v * " + n +
               ");\n  }\n}\n";
        break;
    }
  }
  return out;
}

void BM_ChunkCodeFile(benchmark::State& state) {
  auto language = static_cast<CodeLanguage>(state.range(0));
  const std::string text = source_of(language);
  std::size_t chunks = 0;
  for (auto _ : state) {
    auto got = bv::core_algo::chunk_code_file(text, language, "bench/source");
    if (!got) state.SkipWithError("chunking failed");
    chunks = got ? got->size() : 0;
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["lines"] = static_cast<double>(std::count(text.begin(), text.end(), '\n'));
  state.counters["chunks"] = static_cast<double>(chunks);
}

}  // namespace

BENCHMARK(BM_ChunkCodeFile)
    ->ArgName("language")
    ->DenseRange(0, 4)
    ->Unit(benchmark::kMillisecond);

// Writing the index: 100,000 chunks with 384-value vectors, one file of 100
// chunks per transaction, into a fresh store, spread over range(0) folders.
// Reports chunks per second. Every file write refreshes its folder's counts,
// which reads all of the folder's rows, so one large folder is the slow case.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "local-retrieval/store/chunks.hpp"
#include "local-retrieval/store/sources.hpp"

namespace {

using namespace bv::local_retrieval;

constexpr int kFiles = 1000;
constexpr int kChunksPerFile = 100;

std::vector<ChunkInput> make_file(int file, int sources, std::mt19937& rng) {
  std::normal_distribution<float> value(0.0F, 1.0F);
  std::string path = "docs/file-" + std::to_string(file) + ".md";
  std::vector<ChunkInput> items(kChunksPerFile);
  for (int i = 0; i < kChunksPerFile; ++i) {
    auto& c = items[static_cast<std::size_t>(i)];
    c.id = path + "#" + std::to_string(i);
    c.source_id = "folder-" + std::to_string(file % sources);
    c.relative_path = path;
    c.text = "Passage " + std::to_string(i) + " of " + path +
             " explains the retry policy, the cache bound and how the index keeps older versions for a conversation.";
    c.context_header = path;
    c.embedding.resize(384);
    for (auto& x : c.embedding) x = value(rng);
    c.ordinal = i;
  }
  return items;
}

void BM_WriteChunksInFileBatches(benchmark::State& state) {
  const int sources = static_cast<int>(state.range(0));
  std::mt19937 rng(7);
  std::vector<std::vector<ChunkInput>> files;
  files.reserve(kFiles);
  for (int f = 0; f < kFiles; ++f) files.push_back(make_file(f, sources, rng));
  for (auto _ : state) {
    state.PauseTiming();
    std::string templ = (std::filesystem::temp_directory_path() / "bv-store-bench-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    std::filesystem::path dir = templ;
    {
      auto store = store_open(dir / STORE_FILE_NAME);
      if (!store) {
        state.SkipWithError("store_open failed");
        return;
      }
      for (int s = 0; s < sources; ++s) {
        auto id = "folder-" + std::to_string(s);
        if (!store_upsert_source(*store, id, id, "local_only")) {
          state.SkipWithError("store_upsert_source failed");
          return;
        }
      }
      state.ResumeTiming();
      for (const auto& items : files) {
        if (!store_write_file_chunks(*store, items.front().source_id, items.front().relative_path, items, std::nullopt)) {
          state.SkipWithError("write failed");
          return;
        }
      }
      state.PauseTiming();
    }
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFiles * kChunksPerFile);
  state.counters["chunks_per_second"] =
      benchmark::Counter(static_cast<double>(kFiles * kChunksPerFile), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_WriteChunksInFileBatches)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// Peak memory of the two largest removals the keyword postings follow:
// revoking a folder of 20,000 chunks of about 400 words, and wiping an
// index of 200,000 chunks. Each runs on a fresh copy of a cached benchmark
// index; the figure is the rise of the process's peak resident memory
// (VmHWM, reset just before) over its resident memory at rest right before.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "local-retrieval/store/cache_and_ledger.hpp"
#include "local-retrieval/store/sources.hpp"
#include "search_bench_db.hpp"

namespace {

using namespace bv::local_retrieval;

// A field of /proc/self/status in kB.
long status_kb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// Resets VmHWM to the current resident size.
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

void peak_of(benchmark::State& state, const bench::SearchBenchSpec& spec,
             const std::function<bool(RetrievalStore&)>& removal) {
  const auto& db = bench::search_bench_db(spec);
  for (auto _ : state) {
    std::string templ = (std::filesystem::temp_directory_path() / "bv-notes-bench-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    const std::filesystem::path dir = templ;
    std::filesystem::copy_file(db.path, dir / STORE_FILE_NAME);
    {
      auto store = store_open(dir / STORE_FILE_NAME);
      if (!store) {
        state.SkipWithError("store_open failed");
        std::filesystem::remove_all(dir);
        return;
      }
      // Memory freed earlier (building the cached index) goes back first, or
      // the removal's allocations would reuse it unseen.
      malloc_trim(0);
      const long rest = status_kb("VmRSS");
      if (!reset_peak()) {
        state.SkipWithError("cannot reset VmHWM");
        std::filesystem::remove_all(dir);
        return;
      }
      const bool ok = removal(*store);
      const long peak = status_kb("VmHWM");
      if (!ok) state.SkipWithError("the removal failed");
      state.counters["rest_MB"] = static_cast<double>(rest) / 1024.0;
      state.counters["peak_MB"] = static_cast<double>(peak) / 1024.0;
      state.counters["rise_MB"] = static_cast<double>(peak - rest) / 1024.0;
    }
    std::filesystem::remove_all(dir);
  }
}

void BM_RevokeFolderOf20kChunksPeakMemory(benchmark::State& state) {
  bench::SearchBenchSpec spec;
  spec.chunks = 20'000;
  spec.folders = 1;
  spec.words_per_chunk = 400;
  peak_of(state, spec, [](RetrievalStore& store) {
    auto r = store_revoke_folder(store, "folder-0");
    return r && *r;
  });
}

void BM_WipeIndexOf200kChunksPeakMemory(benchmark::State& state) {
  bench::SearchBenchSpec spec;
  spec.chunks = 200'000;
  peak_of(state, spec, [](RetrievalStore& store) { return store_wipe_all(store, {}).has_value(); });
}

}  // namespace

BENCHMARK(BM_RevokeFolderOf20kChunksPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WipeIndexOf200kChunksPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

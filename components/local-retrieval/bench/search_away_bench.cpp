// The hybrid search of everyday questions at 125,000 chunks while some of
// them are away, beside the same search with nothing away: 100,000 chunks
// below away directories (78 of the 97 area directories of each of the 8
// folders, where their drives were mounted), and 200 away directories that
// hold nothing (25 in each folder). The three run in turn, in a rotating
// order, on a copy of the benchmark index (the drives recorded in it);
// the first questions after what is away changes are not timed, as what is away
// is read once per change. p50 of each round, their median, the ratios to
// nothing away and the machine's load.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "local-retrieval/dense_index/dense_index.hpp"
#include "local-retrieval/search/hybrid.hpp"
#include "folder-index/reach.hpp"
#include "local-retrieval/store/sources.hpp"
#include "search_bench_db.hpp"

namespace {

using namespace bv::local_retrieval;
using namespace bv::local_retrieval::bench;

constexpr std::size_t kFolders = 8;
constexpr std::size_t kRounds = 6;
constexpr std::size_t kTimed = 40;
constexpr std::size_t kUntimed = 3;

enum class Away : std::uint8_t { Nothing, HundredThousand, EmptyDirs };

// Every folder records both sets of drives below a root of its own, and the
// reach state has those of `away` away and the others here, as the looks
// would tell it.
bool mark(RetrievalStore& store, Away away) {
  const auto dirs_of = [](Away which) {
    std::vector<std::string> dirs;
    if (which == Away::HundredThousand) {
      for (std::size_t a = 0; a < 78; ++a) dirs.push_back("area-" + std::to_string(a));
    } else if (which == Away::EmptyDirs) {
      for (std::size_t d = 0; d < 25; ++d) dirs.push_back("usb-" + std::to_string(d));
    }
    return dirs;
  };
  const auto now = std::chrono::steady_clock::now();
  for (std::size_t f = 0; f < kFolders; ++f) {
    const std::string id = "folder-" + std::to_string(f);
    const std::filesystem::path root = "/nonexistent-bench-roots/" + id;
    if (!store_set_root_path(store, id, root.string())) return false;
    RecordedRoot recorded;
    for (Away which : {Away::HundredThousand, Away::EmptyDirs})
      for (auto& dir : dirs_of(which)) recorded.mounts.push_back(std::move(dir));
    if (!store_set_recorded_root(store, id, recorded)) return false;
    const auto gone = dirs_of(away);
    for (const auto& dir : recorded.mounts) {
      const bool out = std::find(gone.begin(), gone.end(), dir) != gone.end();
      bv::folder_index::reach_tell(root / dir, out ? bv::folder_index::Reach::Away : bv::folder_index::Reach::Here, now);
    }
  }
  return true;
}

void BM_HybridWithDrivesAway125k(benchmark::State& state) {
  SearchBenchSpec spec;
  spec.chunks = 125'000;
  const auto& db = search_bench_db(spec);
  const std::filesystem::path copy = search_bench_data_dir() / "away-bench-copy.sqlite3";
  std::filesystem::copy_file(db.path, copy, std::filesystem::copy_options::overwrite_existing);
  {
    auto store = store_open(copy);
    if (!store) {
      state.SkipWithError(to_string(store.error()).c_str());
      return;
    }
    DenseCache cache(bv::system_clock(), DenseCacheOptions{8});
    const Away modes[] = {Away::Nothing, Away::HundredThousand, Away::EmptyDirs};
    const char* names[] = {"nothing away", "100,000 chunks away", "200 empty away directories"};
    std::vector<double> p50s[3];
    std::size_t asked = 0;
    const double load_before = load_average();
    for (auto _ : state) {
      for (std::size_t round = 0; round < kRounds; ++round) {
        for (std::size_t k = 0; k < 3; ++k) {
          const std::size_t m = (round + k) % 3;
          if (!mark(*store, modes[m])) {
            state.SkipWithError("cannot mark the away directories");
            return;
          }
          std::vector<double> ms;
          for (std::size_t i = 0; i < kUntimed + kTimed; ++i, ++asked) {
            const std::size_t q = asked % db.everyday_queries.size();
            const auto started = std::chrono::steady_clock::now();
            auto hits = search_passages(*store, &cache, db.everyday_queries[q],
                                        db.query_vectors[q % db.query_vectors.size()], 10, std::nullopt);
            if (i >= kUntimed) ms.push_back(elapsed_ms(started));
            if (!hits) {
              state.SkipWithError(to_string(hits.error()).c_str());
              return;
            }
          }
          p50s[m].push_back(percentile(ms, 0.5));
        }
      }
    }
    const double load_after = load_average();
    const double nothing = percentile(p50s[0], 0.5);
    for (std::size_t m = 0; m < 3; ++m) {
      const double median = percentile(p50s[m], 0.5);
      std::string rounds;
      for (double v : p50s[m]) rounds += " " + std::to_string(v).substr(0, 5);
      std::fprintf(stderr, "hybrid search, 125000 chunks, %s: p50 %.2f ms (rounds:%s), %.2fx nothing away\n", names[m],
                   median, rounds.c_str(), median / nothing);
      state.counters[std::string("p50_ms_") + std::to_string(m)] = median;
    }
    std::fprintf(stderr, "load %.2f before, %.2f after\n", load_before, load_after);
  }
  std::filesystem::remove(copy);
  std::filesystem::remove(copy.string() + "-wal");
  std::filesystem::remove(copy.string() + "-shm");
}
BENCHMARK(BM_HybridWithDrivesAway125k)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// The resident dense index on the 1M-chunk benchmark index: the sign-table
// scan on 1 and 8 threads, dense_rescore whole, the hybrid search end to end
// with the index, the full build with and without backfill, the refresh after
// one file write, resident bytes per entry, and the speed probe's run time.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>

#include "bench_support.hpp"
#include "local-retrieval/dense_index/dense_index.hpp"
#include "local-retrieval/probe/probe.hpp"
#include "local-retrieval/search/hybrid.hpp"
#include "local-retrieval/store/chunks.hpp"
#include "search_bench_db.hpp"

namespace {

using namespace bv::local_retrieval;
using namespace bv::local_retrieval::bench;

const SearchBenchDb& million() { return search_bench_db(SearchBenchSpec{}); }

// The index built once from the cached database, shared by the read-only benchmarks.
struct Resident {
  std::unique_ptr<RetrievalStore> store;
  std::unique_ptr<DenseCache> cache;
  DenseSnapshot snapshot;
};
Resident& resident() {
  static Resident r = [] {
    Resident out;
    auto store = store_open(million().path);
    if (!store) std::abort();
    out.store = std::make_unique<RetrievalStore>(std::move(*store));
    out.cache = std::make_unique<DenseCache>(bv::system_clock(), DenseCacheOptions{8});
    auto snap = dense_refresh(*out.cache, *out.store);
    if (!snap || !snap->index) std::abort();
    out.snapshot = *snap;
    return out;
  }();
  return r;
}

void BM_DenseScan1M(benchmark::State& state) {
  auto& r = resident();
  const auto threads = static_cast<unsigned>(state.range(0));
  const auto& queries = million().query_vectors;
  std::size_t i = 0;
  for (auto _ : state) {
    auto shortlist = dense_scan(*r.snapshot.index, queries[i++ % queries.size()], std::nullopt, r.snapshot.shortlist,
                                threads);
    benchmark::DoNotOptimize(shortlist);
  }
  state.counters["entries"] = static_cast<double>(r.snapshot.index->size());
  state.counters["shortlist"] = static_cast<double>(r.snapshot.shortlist);
}
BENCHMARK(BM_DenseScan1M)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DenseRescore1M(benchmark::State& state) {
  auto& r = resident();
  const auto threads = static_cast<unsigned>(state.range(0));
  const auto& queries = million().query_vectors;
  std::size_t i = 0;
  for (auto _ : state) {
    auto hits = dense_rescore(*r.store, *r.snapshot.index, queries[i++ % queries.size()], 40, std::nullopt,
                              r.snapshot.shortlist, r.snapshot.rescore, threads);
    if (!hits || hits->size() != 40) {
      state.SkipWithError("dense_rescore failed");
      return;
    }
  }
}
BENCHMARK(BM_DenseRescore1M)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HybridSearch1M(benchmark::State& state) {
  auto& r = resident();
  const auto& db = million();
  std::size_t i = 0;
  std::vector<double> ms;
  for (auto _ : state) {
    const auto& q = db.rare_queries[i % db.rare_queries.size()];
    const auto started = std::chrono::steady_clock::now();
    auto hits = search_passages(*r.store, r.cache.get(), q, db.query_vectors[i % db.query_vectors.size()], 10,
                                std::nullopt);
    ms.push_back(elapsed_ms(started));
    ++i;
    if (!hits) {
      state.SkipWithError(to_string(hits.error()).c_str());
      return;
    }
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p95_ms"] = percentile(ms, 0.95);
}
BENCHMARK(BM_HybridSearch1M)->Unit(benchmark::kMillisecond)->UseRealTime();

// Build, refresh after one file write and the backfilled build run once, on
// a private copy of the database, in that order.
void BM_DenseBuildAndRefresh1M(benchmark::State& state) {
  const auto copy = search_bench_data_dir() / "dense-build-copy.sqlite3";
  std::filesystem::remove(copy);
  std::filesystem::copy_file(million().path, copy);
  for (auto _ : state) {
    auto store = store_open(copy);
    if (!store) {
      state.SkipWithError(to_string(store.error()).c_str());
      return;
    }
    DenseCache cache;
    auto started = std::chrono::steady_clock::now();
    auto built = dense_refresh(cache, *store);
    state.counters["build_ms"] = elapsed_ms(started);
    if (!built || !built->index) {
      state.SkipWithError("build failed");
      return;
    }
    state.counters["bytes_per_entry"] =
        static_cast<double>(built->index->entry_bytes()) / static_cast<double>(built->index->size());
    const std::string file = "bench-refresh.md";
    std::vector<ChunkInput> items;
    for (int k = 0; k < 20; ++k) {
      ChunkInput c;
      c.id = "bench-refresh-" + std::to_string(k);
      c.source_id = built->index->source_ids.front();
      c.relative_path = file;
      c.text = "a passage written between two searches";
      c.embedding = million().query_vectors[static_cast<std::size_t>(k) % million().query_vectors.size()];
      c.ordinal = k;
      items.push_back(std::move(c));
    }
    if (!store_write_file_chunks(*store, items.front().source_id, file, items, std::nullopt)) {
      state.SkipWithError("file write failed");
      return;
    }
    started = std::chrono::steady_clock::now();
    auto refreshed = dense_refresh(cache, *store);
    state.counters["refresh_after_write_ms"] = elapsed_ms(started);
    if (!refreshed || !refreshed->index) {
      state.SkipWithError("refresh failed");
      return;
    }
    built->index.reset();
    refreshed->index.reset();
    QuantIndex::clear(cache);
    if (sqlite3_exec(store->db(), "DELETE FROM chunk_quant", nullptr, nullptr, nullptr) != 0) {
      state.SkipWithError("could not empty chunk_quant");
      return;
    }
    started = std::chrono::steady_clock::now();
    auto backfilled = dense_refresh(cache, *store);
    state.counters["build_with_backfill_ms"] = elapsed_ms(started);
    if (!backfilled || !backfilled->index) state.SkipWithError("backfilled build failed");
  }
  std::filesystem::remove(copy);
}
BENCHMARK(BM_DenseBuildAndRefresh1M)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ProbeSearchSpeed(benchmark::State& state) {
  for (auto _ : state) {
    auto p = probe_search_speed();
    state.counters["p95_ms"] = std::chrono::duration<double, std::milli>(p.p95).count();
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_ProbeSearchSpeed)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

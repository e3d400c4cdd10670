// The exact vector arm at 25,000 chunks, the largest index it serves, beside
// faiss IndexFlatIP over the same vectors read from the same file.
#include <benchmark/benchmark.h>

#include <fstream>

#include "bench_support.hpp"
#include "local-retrieval/search/arms.hpp"
#include "search_bench_db.hpp"

#ifndef BV_BENCH_SOURCE_DIR
#define BV_BENCH_SOURCE_DIR "."
#endif

namespace {

using namespace bv::local_retrieval;
using namespace bv::local_retrieval::bench;

void BM_ExactVectorArm25k(benchmark::State& state) {
  SearchBenchSpec spec;
  spec.chunks = 25'000;
  const auto& db = search_bench_db(spec);
  auto store = store_open(db.path);
  if (!store) {
    state.SkipWithError(to_string(store.error()).c_str());
    return;
  }
  for (const auto& q : db.query_vectors) benchmark::DoNotOptimize(search_load_vector_hits(*store, q, 40, std::nullopt));
  std::vector<double> ms;
  for (auto _ : state) {
    for (const auto& q : db.query_vectors) {
      const auto started = std::chrono::steady_clock::now();
      auto hits = search_load_vector_hits(*store, q, 40, std::nullopt);
      ms.push_back(elapsed_ms(started));
      if (!hits || hits->size() != 40) {
        state.SkipWithError("vector arm failed");
        return;
      }
      benchmark::DoNotOptimize(hits);
    }
  }
  double mean = 0;
  for (double m : ms) mean += m;
  mean /= static_cast<double>(ms.size());
  state.counters["mean_ms"] = mean;
  state.counters["p50_ms"] = percentile(ms, 0.5);

  const auto queries = search_bench_data_dir() / "vector-queries.f32";
  {
    std::ofstream out(queries, std::ios::binary);
    for (const auto& q : db.query_vectors) out.write(reinterpret_cast<const char*>(q.data()), static_cast<std::streamsize>(q.size() * sizeof(float)));
  }
  // The Debian interpreter, which sees python3-faiss; BV_BENCH_PYTHON overrides it.
  const char* python = std::getenv("BV_BENCH_PYTHON");
  auto peer = run_program({python ? python : "/usr/bin/python3", std::string(BV_BENCH_SOURCE_DIR) + "/faiss_flat_ip.py", db.path.string(),
                           queries.string(), std::to_string(spec.dimension), "40"});
  if (peer.status != 0) {
    std::fprintf(stderr, "faiss peer did not run (python3-faiss missing?)\n");
    return;
  }
  const double faiss_search = json_number(peer.out, "search_mean_ms");
  const double faiss_load = json_number(peer.out, "load_ms");
  const double faiss_with_read = faiss_search + faiss_load;
  state.counters["faiss_search_ms"] = faiss_search;
  state.counters["faiss_read_build_ms"] = faiss_load;
  state.counters["ratio_to_search"] = faiss_search > 0 ? mean / faiss_search : 0.0;
  state.counters["ratio_to_read_and_search"] = mean / faiss_with_read;
  std::fprintf(stderr,
               "exact vector arm, 25,000 chunks: mean %.2f ms per query (reads every vector each time); faiss "
               "IndexFlatIP: %.3f ms per search, %.1f ms to read and build once; ratio %.1f to the search alone, %.2f "
               "to reading and one search\n",
               mean, faiss_search, faiss_load, faiss_search > 0 ? mean / faiss_search : 0.0, mean / faiss_with_read);
}

BENCHMARK(BM_ExactVectorArm25k)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

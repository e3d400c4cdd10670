// The exact vector arm at 25,000 chunks, the largest index it serves, beside
// faiss IndexFlatIP over the same vectors read from the same file.
#include <benchmark/benchmark.h>

#include <fstream>

#include "bench_support.hpp"
#include "local-retrieval/dense_index/dense_index.hpp"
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

// The exact arm per search from the dense cache's resident copy against its
// statement, alternated query by query in one run (which goes first
// alternating too), at 10,000 and 25,000 chunks; the copy is read before the
// timing, by the first search, as an application's first question reads it.
void BM_ExactVectorArmResidentAgainstStatement(benchmark::State& state) {
  SearchBenchSpec spec;
  spec.chunks = static_cast<std::size_t>(state.range(0));
  const auto& db = search_bench_db(spec);
  auto store = store_open(db.path);
  if (!store) {
    state.SkipWithError(to_string(store.error()).c_str());
    return;
  }
  DenseCache cache;
  const auto first_started = std::chrono::steady_clock::now();
  if (!search_resident_vector_hits(*store, cache, db.query_vectors[0], 40, std::nullopt)) {
    state.SkipWithError("resident arm failed");
    return;
  }
  const double first_ms = elapsed_ms(first_started);
  for (const auto& q : db.query_vectors) benchmark::DoNotOptimize(search_load_vector_hits(*store, q, 40, std::nullopt));
  std::vector<double> resident_ms, statement_ms;
  std::size_t turn = 0;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      for (const auto& q : db.query_vectors) {
        std::vector<SearchHit> hits[2];
        for (int k = 0; k < 2; ++k) {
          const bool resident = (turn + static_cast<std::size_t>(k)) % 2 == 0;
          const auto started = std::chrono::steady_clock::now();
          auto got = resident ? search_resident_vector_hits(*store, cache, q, 40, std::nullopt)
                              : search_load_vector_hits(*store, q, 40, std::nullopt);
          (resident ? resident_ms : statement_ms).push_back(elapsed_ms(started));
          if (!got || got->size() != 40) {
            state.SkipWithError("vector arm failed");
            return;
          }
          hits[resident ? 0 : 1] = std::move(*got);
        }
        ++turn;
        if (hits[0] != hits[1]) {
          state.SkipWithError("the resident arm gave other hits than the statement");
          return;
        }
      }
    }
  }
  const double load = load_average();
  auto mean = [](const std::vector<double>& v) {
    double m = 0;
    for (double x : v) m += x;
    return v.empty() ? 0.0 : m / static_cast<double>(v.size());
  };
  state.counters["resident_p50_ms"] = percentile(resident_ms, 0.5);
  state.counters["resident_p95_ms"] = percentile(resident_ms, 0.95);
  state.counters["statement_p50_ms"] = percentile(statement_ms, 0.5);
  state.counters["statement_p95_ms"] = percentile(statement_ms, 0.95);
  state.counters["first_read_ms"] = first_ms;
  state.counters["load"] = load;
  std::fprintf(stderr,
               "exact vector arm, %zu chunks, %zu searches each, alternated: resident copy p50 %.2f ms p95 %.2f ms "
               "mean %.2f ms (%.1f MiB, read once in %.1f ms); statement p50 %.2f ms p95 %.2f ms mean %.2f ms; the "
               "same hits every time; load %.2f\n",
               spec.chunks, resident_ms.size(), percentile(resident_ms, 0.5), percentile(resident_ms, 0.95),
               mean(resident_ms), static_cast<double>(cache.vector_copy_bytes()) / 1048576.0, first_ms,
               percentile(statement_ms, 0.5), percentile(statement_ms, 0.95), mean(statement_ms), load);
}

BENCHMARK(BM_ExactVectorArmResidentAgainstStatement)
    ->Arg(10'000)
    ->Arg(25'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

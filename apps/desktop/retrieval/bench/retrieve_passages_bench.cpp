// retrieve_passages over the cached benchmark index of 100,000 and 1,000,000
// chunks with the query's embedding made beforehand: prose questions (one
// search, no reranker) and code questions widened to 20 passages and reranked
// by a generated cross-encoder of the installed reranker's shape on the real
// engine. p50 and p99 per query kind.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "bench_app.hpp"
#include "bench_support.hpp"
#include "inference/bench/bench_support.hpp"
#include "local-retrieval/search/classifiers.hpp"
#include "local-retrieval/search/hybrid.hpp"
#include "retrieval/passages.hpp"
#include "search_bench_db.hpp"

namespace {

namespace fs = std::filesystem;
using namespace bv;
using namespace bv::retrieval;
namespace lr = bv::local_retrieval;
namespace lrb = bv::local_retrieval::bench;
namespace rb = bv::retrieval::bench;

constexpr std::uint32_t kTopK = 6;
constexpr std::size_t kProseQueries = 20;
constexpr std::size_t kCodeQueries = 20;

struct Query {
  std::string text;
  std::vector<float> vector;
};

// A code question as a user would ask it about one stored function: its name
// in the words of the question, the embedding near that chunk's own.
std::vector<Query> code_query_candidates(sqlite3* db, std::size_t limit) {
  std::vector<Query> out;
  sqlite3_stmt* stmt = nullptr;
  const char* sql =
      "SELECT c.text, v.embedding FROM chunks c JOIN chunk_vectors v ON v.source_id = c.source_id AND v.chunk_id = c.id "
      "WHERE c.relative_path LIKE '%.rs' AND c.ordinal = 3 LIMIT ?1";
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return out;
  sqlite3_bind_int64(stmt, 1, static_cast<sqlite3_int64>(limit));
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const std::string text(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    const auto name_at = text.find("fn ");
    const auto name_end = text.find('(');
    if (name_at == std::string::npos || name_end == std::string::npos || name_end <= name_at + 3) continue;
    Query q;
    q.text = "where does " + text.substr(name_at + 3, name_end - name_at - 3) + "() parse its input";
    q.vector.resize(static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1)) / sizeof(float));
    std::memcpy(q.vector.data(), sqlite3_column_blob(stmt, 1), q.vector.size() * sizeof(float));
    out.push_back(std::move(q));
  }
  sqlite3_finalize(stmt);
  return out;
}

// The benchmark index for one chunk count opened as the application's local
// index, with the reranker installed; made once.
struct Corpus {
  std::unique_ptr<rb::BenchApp> bench;
  std::shared_ptr<RetrievalState> state;
  std::vector<Query> prose;
  std::vector<Query> code;
  std::string error;

  explicit Corpus(std::size_t chunks) {
    const fs::path model = inference::bench::encoder_model("minilm-l6", 6, 384, 12, 1536, 30'522, false);
    if (model.empty()) {
      error = "the engine or the generated reranker could not be made";
      return;
    }
    bench = std::make_unique<rb::BenchApp>(
        "bv-passages-bench", std::vector<rb::InstalledModel>{{ModelId::Reranker, model, inference::bench::fixture_vocab()}});
    if (!bench->ok()) {
      error = "the benchmark's application folder could not be made";
      return;
    }
    const auto& db = lrb::search_bench_db(lrb::SearchBenchSpec{.chunks = chunks});
    auto store = lr::store_open(db.path);
    if (!store) {
      error = "the benchmark index could not be opened: " + lr::to_string(store.error());
      return;
    }
    auto candidates = code_query_candidates(store->db(), 400);
    // The resident dense index on the machine's cores, as the application sets it up.
    state = std::make_shared<RetrievalState>(std::move(*store), system_clock(),
                                             lr::DenseCacheOptions{std::max(1U, std::thread::hardware_concurrency())});
    // Everyday questions match most chunks; short code chunks rank high for
    // their words, so some of them read as code and would be widened. The
    // prose set keeps those answered by the first search, the code set those
    // that are widened.
    auto index = state->local_index.lock();
    auto widened = [&](const Query& q) {
      auto first = lr::search_passages(**index, &state->dense_cache, q.text, q.vector, kTopK, std::nullopt);
      return first && lr::hits_suggest_code_query(q.text, *first);
    };
    for (std::size_t q = 0; q < db.everyday_queries.size() && prose.size() < kProseQueries; ++q) {
      Query question{db.everyday_queries[q], db.query_vectors[q % db.query_vectors.size()]};
      if (!widened(question)) prose.push_back(std::move(question));
    }
    for (auto& q : candidates) {
      if (code.size() == kCodeQueries) break;
      if (widened(q)) code.push_back(std::move(q));
    }
    if (prose.empty() || code.empty()) error = "the index gave no prose or no widened code question";
  }
};

Corpus& corpus(std::size_t chunks) {
  static std::map<std::size_t, std::unique_ptr<Corpus>> made;
  auto& slot = made[chunks];
  if (!slot) slot = std::make_unique<Corpus>(chunks);
  return *slot;
}

void retrieve(benchmark::State& state, bool code) {
  Corpus& c = corpus(static_cast<std::size_t>(state.range(0)));
  if (!c.error.empty()) {
    state.SkipWithError(c.error.c_str());
    return;
  }
  const auto& queries = code ? c.code : c.prose;
  // One untimed round loads the reranker and warms the index's pages.
  if (auto warm = retrieve_passages_for_vector(*c.state, c.bench->app(), queries[0].text, queries[0].vector, kTopK, true); !warm) {
    state.SkipWithError(warm.error().c_str());
    return;
  }
  const std::uint64_t pairs_before = cross_encoder_pairs_scored.load();
  std::vector<double> ms;
  std::size_t i = 0;
  for (auto _ : state) {
    const Query& q = queries[i++ % queries.size()];
    // The rerank cache is dropped before each round (outside the timing) so
    // every code round runs the model over its 20 passages.
    if (code) (*c.state->rerank_scores.lock())->clear();
    const auto start = std::chrono::steady_clock::now();
    auto hits = retrieve_passages_for_vector(*c.state, c.bench->app(), q.text, q.vector, kTopK, true);
    ms.push_back(lrb::elapsed_ms(start));
    if (!hits) {
      state.SkipWithError(hits.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(hits);
  }
  state.counters["p50_ms"] = lrb::percentile(ms, 0.5);
  state.counters["p99_ms"] = lrb::percentile(ms, 0.99);
  state.counters["queries"] = static_cast<double>(queries.size());
  state.counters["pairs_per_query"] = static_cast<double>(cross_encoder_pairs_scored.load() - pairs_before) /
                                      std::max<double>(1, static_cast<double>(state.iterations()));
}

void BM_RetrieveProse(benchmark::State& state) { retrieve(state, false); }
void BM_RetrieveCodeReranked(benchmark::State& state) { retrieve(state, true); }

// Fewer rounds on the large index, whose keyword arm scores most of a million rows.
BENCHMARK(BM_RetrieveProse)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();
BENCHMARK(BM_RetrieveProse)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();
BENCHMARK(BM_RetrieveCodeReranked)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(100)->UseRealTime();
BENCHMARK(BM_RetrieveCodeReranked)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace

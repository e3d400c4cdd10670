// The resident dense index on the 1M-chunk benchmark index: the sign-table
// scan on 1 and 8 threads, dense_rescore whole, the hybrid search end to end
// with the index, the full build with and without backfill, the refresh after
// one file write, resident bytes per entry, and the speed probe's run time;
// beside faiss over the same codes and vectors (with the recall at 40 against
// its exact scan), and the hybrid search with the reranking of 20 hits on a
// generated model of the reranker's shape.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "bench_support.hpp"
#include "inference/bench/bench_support.hpp"
#include "inference/reranking.hpp"
#include "local-retrieval/quant.hpp"
#include "local-retrieval/dense_index/dense_index.hpp"
#include "local-retrieval/probe/probe.hpp"
#include "local-retrieval/search/hybrid.hpp"
#include "local-retrieval/store/chunks.hpp"
#include "search_bench_db.hpp"

namespace {

using namespace bv::local_retrieval;
using namespace bv::local_retrieval::bench;

// Measures dense vector search, and the hybrid and reranked searches built on it, over one large
// cached database, with faiss in a Python process as the yardstick. The benchmarks that search
// this database share the store, cache and snapshot of resident(), built on first use, and take
// the shortlist size and rescore setting from that snapshot. Queries and vectors reach faiss
// through files, arguments or request lines. The build benchmark writes chunks and empties a
// table, so it works on a private copy.
const SearchBenchDb& million() { return search_bench_db(SearchBenchSpec{}); }

// The index built once from the cached database, shared by the read-only benchmarks.
struct Resident {
  // Held by pointer, so that store and cache keep their addresses if the struct is moved.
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
    // A refresh can succeed and still carry no index, so both are tested. Aborting here lets the
    // benchmarks dereference snapshot.index without a check of their own.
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
    // The queries are taken in turn and wrap round: with 50 of them, iteration 50 uses query 0
    // again. The time is thus spread over different queries, not tied to one.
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
    // Exactly 40 hits are required. A shorter answer would mean less work and a time that can't be
    // compared.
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
  // Each iteration's time is kept by hand, because percentiles need the single samples and the
  // library reports a mean over the iterations.
  std::vector<double> ms;
  for (auto _ : state) {
    const auto& q = db.rare_queries[i % db.rare_queries.size()];
    const auto started = std::chrono::steady_clock::now();
    // The words and the vector are picked by the same counter but wrap at their own list's length,
    // so the two lists need not be equally long.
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

// One run, side by side: our scan and dense_rescore on 8 threads against
// faiss IndexBinaryFlat (same binary codes, the query's own code, the
// shortlist's size) and IndexFlatIP (same vectors, the 40 best) on 8 threads
// waiting passively, each query searched alone; the recall at 40 of our
// dense arm against IndexFlatIP's exact ranking.
void BM_DenseBesideFaiss1M(benchmark::State& state) {
  auto& r = resident();
  const auto& db = million();
  constexpr unsigned kThreads = 8;
  constexpr std::size_t kLimit = 40;
  std::vector<double> scan_ms;
  std::vector<double> rescore_ms;
  std::vector<std::set<std::string>> ours;
  const double load_before = load_average();
  for (auto _ : state) {
    // The key sets are rebuilt in every iteration, so that ours[n] always belongs to query n. The
    // time samples, in contrast, pile up over all iterations.
    ours.clear();
    for (const auto& q : db.query_vectors) {
      auto started = std::chrono::steady_clock::now();
      auto shortlist = dense_scan(*r.snapshot.index, q, std::nullopt, r.snapshot.shortlist, kThreads);
      scan_ms.push_back(elapsed_ms(started));
      benchmark::DoNotOptimize(shortlist);
      started = std::chrono::steady_clock::now();
      // This call gets the index and the shortlist's size, not the list found above, so its time
      // covers the whole dense arm and not the rescoring alone.
      auto hits = dense_rescore(*r.store, *r.snapshot.index, q, kLimit, std::nullopt, r.snapshot.shortlist,
                                r.snapshot.rescore, kThreads);
      rescore_ms.push_back(elapsed_ms(started));
      if (!hits || hits->size() != kLimit) {
        state.SkipWithError("dense_rescore failed");
        return;
      }
      // A key is the source id, a tab and the chunk id, which must match the lines of the peer's
      // result file byte for byte. The set drops the ranking, so recall counts membership and
      // ignores order.
      std::set<std::string> keys;
      for (const auto& h : *hits) keys.insert(h.source_id + "\t" + h.id);
      ours.push_back(std::move(keys));
    }
  }
  const double scan = percentile(scan_ms, 0.5);
  const double rescore = percentile(rescore_ms, 0.5);

  const auto dir = search_bench_data_dir();
  const auto queries = dir / "dense-queries.f32";
  const auto codes = dir / "dense-query-codes.bin";
  const auto exact = dir / "dense-faiss-top.txt";
  {
    // The inner scope closes both streams, which flushes them before the peer is started and reads
    // the files.
    std::ofstream vq(queries, std::ios::binary);
    std::ofstream cq(codes, std::ios::binary);
    for (const auto& q : db.query_vectors) {
      // Vectors are written back to back with no header, so the peer is told the dimension as an
      // argument. At 384 floats, for example, query 2 would start at byte 3,072.
      vq.write(reinterpret_cast<const char*>(q.data()), static_cast<std::streamsize>(q.size() * sizeof(float)));
      const auto code = binary_code(q);
      cq.write(reinterpret_cast<const char*>(code.data()), static_cast<std::streamsize>(code.size()));
    }
  }
  // The Debian interpreter, which sees python3-faiss; BV_BENCH_PYTHON overrides it.
  // faiss's idle OpenMP threads sleep rather than spin between queries.
  setenv("OMP_WAIT_POLICY", "PASSIVE", 1);
  const char* python = std::getenv("BV_BENCH_PYTHON");
  // The arguments are positional, so their order must agree with the script. The last one is the
  // path of the result file, read back below once the program has ended.
  auto peer = run_program({python ? python : "/usr/bin/python3", std::string(BV_BENCH_SOURCE_DIR) + "/faiss_dense_peer.py",
                           million().path.string(), queries.string(), codes.string(),
                           std::to_string(db.query_vectors.front().size()), std::to_string(kLimit),
                           std::to_string(r.snapshot.shortlist), std::to_string(kThreads), exact.string()});
  if (peer.status != 0) {
    state.SkipWithError("faiss peer did not run (python3-faiss missing?)");
    return;
  }
  std::ifstream top(exact);
  double found = 0;
  std::string line;
  for (std::size_t qi = 0; qi < ours.size(); ++qi)
    for (std::size_t k = 0; k < kLimit && std::getline(top, line); ++k) found += ours[qi].count(line) ? 1.0 : 0.0;
  // The divisor is the full number of expected lines, so a missing line counts as a miss. With 50
  // queries, 1,990 matches give 1,990 / 2,000 = 0.995.
  const double recall = found / static_cast<double>(ours.size() * kLimit);
  const double binary_each = json_number(peer.out, "binary_each_ms");
  const double flat_each = json_number(peer.out, "flat_each_ms");
  state.counters["scan_p50_ms"] = scan;
  state.counters["rescore_p50_ms"] = rescore;
  state.counters["faiss_binary_ms"] = binary_each;
  state.counters["faiss_flat_ip_ms"] = flat_each;
  state.counters["recall_at_40"] = recall;
  // A ratio is our time over faiss's, so 6 ms against 8 ms prints 0.75 and a value below 1 means
  // ours was faster. It is printed as 0 when the peer's time is not positive. Our side is a
  // median, faiss's a mean.
  std::fprintf(stderr,
               "dense arm beside faiss, %.0f entries, %u threads, %zu queries one at a time (load %.2f before, "
               "%.2f after):\n"
               "  scan p50 %.2f ms vs IndexBinaryFlat (k=%zu) mean %.2f ms: ratio %.2f\n"
               "  dense_rescore p50 %.2f ms vs IndexFlatIP (k=40) mean %.2f ms: ratio %.2f\n"
               "  faiss batched per query: binary %.2f ms, flat %.2f ms; faiss read+build: binary %.0f ms, flat %.0f ms\n"
               "  recall at 40 against IndexFlatIP: %.4f\n",
               static_cast<double>(r.snapshot.index->size()), kThreads, ours.size(), load_before, load_average(),
               scan, r.snapshot.shortlist,
               binary_each, binary_each > 0 ? scan / binary_each : 0.0, rescore, flat_each,
               flat_each > 0 ? rescore / flat_each : 0.0, json_number(peer.out, "binary_batch_per_query_ms"),
               json_number(peer.out, "flat_batch_per_query_ms"), json_number(peer.out, "binary_load_ms"),
               json_number(peer.out, "flat_load_ms"), recall);
}
BENCHMARK(BM_DenseBesideFaiss1M)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// In one run, query by query in turn: our scan on 1 thread and on all
// threads against faiss IndexBinaryFlat on as many (the query's own binary
// code, the shortlist's size as k, OpenMP threads waiting passively), then
// our int8 and float rescoring of the shortlist against IndexFlatIP over the
// same shortlist's float vectors (k = 40). p50 of each with the ratio and
// the machine's load before and after.
void BM_DenseAlternatingFaiss1M(benchmark::State& state) {
  auto& r = resident();
  const auto& db = million();
  // hardware_concurrency may return 0 when the count is unknown, which becomes 1 here; a machine
  // with 32 threads is held to 8.
  const unsigned all = std::clamp(std::thread::hardware_concurrency(), 1U, 8U);
  constexpr std::size_t kLimit = 40;
  setenv("OMP_WAIT_POLICY", "PASSIVE", 1);
  const char* python = std::getenv("BV_BENCH_PYTHON");
  // The peer inherits the environment at its start, so OMP_WAIT_POLICY has to be set before this
  // line. It then stays up for the whole benchmark and answers one request at a time.
  LinePeer peer({python ? python : "/usr/bin/python3", std::string(BV_BENCH_SOURCE_DIR) + "/faiss_dense_alternate.py",
                 million().path.string(), std::to_string(db.query_vectors.front().size())});
  // rfind with position 0 tests whether the line starts with "ready". Waiting for it keeps the
  // peer's start-up out of the measurements.
  if (peer.read_line().rfind("ready", 0) != 0) {
    state.SkipWithError("faiss peer did not start (python3-faiss missing?)");
    return;
  }
  const auto shortlist_file = search_bench_data_dir() / "dense-shortlist.f32";
  std::vector<double> ours1, ours_all, faiss1, faiss_all, rescore, flat;
  const double load_before = load_average();
  for (auto _ : state) {
    for (const auto& q : db.query_vectors) {
      const auto code = binary_code(q);
      std::string hex;
      for (auto b : code) {
        char two[3];
        // Two digits for every byte, with a leading zero, keep the string's length fixed: byte 10
        // becomes "0a". The buffer's third char holds the terminator.
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
      }
      const std::string k = std::to_string(r.snapshot.shortlist);
      auto started = std::chrono::steady_clock::now();
      auto one = dense_scan(*r.snapshot.index, q, std::nullopt, r.snapshot.shortlist, 1);
      ours1.push_back(elapsed_ms(started));
      // The time is taken from the peer's reply, so the trip through the pipe is not counted
      // against faiss. Our own clock has stopped before the question is sent.
      faiss1.push_back(answer_ms(peer.ask("binary 1 " + k + " " + hex)));
      started = std::chrono::steady_clock::now();
      auto many = dense_scan(*r.snapshot.index, q, std::nullopt, r.snapshot.shortlist, all);
      ours_all.push_back(elapsed_ms(started));
      faiss_all.push_back(answer_ms(peer.ask("binary " + std::to_string(all) + " " + k + " " + hex)));
      // The thread count must not change the result, order included; otherwise the two timings
      // would be for different answers.
      if (one != many) {
        state.SkipWithError("the scan on all threads gave another shortlist");
        return;
      }
      started = std::chrono::steady_clock::now();
      // Starts from the shortlist already found, so only the rescoring is timed, to set against a
      // flat search over the same candidates.
      auto hits = dense_rescore_shortlist(*r.store, *r.snapshot.index, q, kLimit, many, r.snapshot.rescore);
      rescore.push_back(elapsed_ms(started));
      if (!hits || hits->size() != kLimit) {
        state.SkipWithError("dense_rescore_shortlist failed");
        return;
      }
      // The same shortlist's float vectors, for IndexFlatIP.
      {
        // The file is rewritten for each query: the query's vector comes first, then one vector
        // for each shortlist entry. The scope closes it before the peer is asked to read it.
        std::ofstream out(shortlist_file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(q.data()), static_cast<std::streamsize>(q.size() * sizeof(float)));
        sqlite3_stmt* st = nullptr;
        // Prepared once for each query and run again for every entry. It goes from a chunk_quant
        // row to the chunk's float vector through the source and chunk ids.
        sqlite3_prepare_v2(r.store->db(),
                           "SELECT v.embedding FROM chunk_quant q JOIN chunk_vectors v ON v.source_id = q.source_id "
                           "AND v.chunk_id = q.chunk_id WHERE q.rowid = ?1",
                           -1, &st, nullptr);
        for (auto pos : many) {
          // The shortlist holds positions in the index; qids turns a position into the chunk_quant
          // rowid that the statement looks up.
          sqlite3_bind_int64(st, 1, r.snapshot.index->qids[pos]);
          // A vector of another length would shift all those after it in the headerless file, so a
          // row is written only if it has 4 bytes for each of the query's floats.
          if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_bytes(st, 0) == static_cast<int>(q.size() * 4)) {
            out.write(static_cast<const char*>(sqlite3_column_blob(st, 0)), sqlite3_column_bytes(st, 0));
          }
          // Reset comes after the write, because the blob's pointer is valid only until the
          // statement is stepped, reset or finalised. The next bind needs the reset too.
          sqlite3_reset(st);
        }
        sqlite3_finalize(st);
      }
      flat.push_back(answer_ms(peer.ask("flat " + std::to_string(kLimit) + " " + shortlist_file.string())));
    }
  }
  const double load_after = load_average();
  auto p50 = [](const std::vector<double>& v) { return percentile(v, 0.5); };
  state.counters["scan1_p50_ms"] = p50(ours1);
  state.counters["faiss1_p50_ms"] = p50(faiss1);
  state.counters["scan_all_p50_ms"] = p50(ours_all);
  state.counters["faiss_all_p50_ms"] = p50(faiss_all);
  state.counters["rescore_p50_ms"] = p50(rescore);
  state.counters["flat_ip_p50_ms"] = p50(flat);
  std::fprintf(stderr,
               "dense arm and faiss in turn, %zu entries, shortlist %zu, %zu queries (load %.2f before, %.2f after):\n"
               "  scan 1 thread p50 %.2f ms vs IndexBinaryFlat 1 thread %.2f ms: ratio %.2f\n"
               "  scan %u threads p50 %.2f ms vs IndexBinaryFlat %u threads %.2f ms: ratio %.2f\n"
               "  int8+float rescore of the shortlist p50 %.2f ms vs IndexFlatIP on it %.2f ms: ratio %.2f\n",
               r.snapshot.index->size(), r.snapshot.shortlist, db.query_vectors.size(), load_before, load_after,
               p50(ours1), p50(faiss1), p50(faiss1) > 0 ? p50(ours1) / p50(faiss1) : 0.0, all, p50(ours_all), all,
               p50(faiss_all), p50(faiss_all) > 0 ? p50(ours_all) / p50(faiss_all) : 0.0, p50(rescore), p50(flat),
               p50(flat) > 0 ? p50(rescore) / p50(flat) : 0.0);
}
BENCHMARK(BM_DenseAlternatingFaiss1M)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ms-marco-MiniLM-L-6's shape (6 layers, hidden 384, 12 heads, feed-forward
// 1536) with random weights, made once by the inference benchmarks' helper.
const bv::inference::CrossEncoder* reranker() {
  // The outcome is kept either way: after a failed load the optional stays empty, and later calls
  // return null without trying again. On success the pointer refers to this static, so callers
  // must not free it.
  static const std::optional<bv::inference::CrossEncoder> model = []() -> std::optional<bv::inference::CrossEncoder> {
    const auto path = bv::inference::bench::encoder_model("minilm-l6", 6, 384, 12, 1536, 30'522, false);
    if (path.empty()) return std::nullopt;
    auto m = bv::inference::CrossEncoder::load(path, bv::inference::bench::fixture_vocab());
    if (!m) return std::nullopt;
    return std::move(*m);
  }();
  return model ? &*model : nullptr;
}

// The hybrid search for 20 hits (the profile's rerank depth), then the
// reranker's scores over them and the stable reorder, timed together.
void BM_HybridSearchRerank20_1M(benchmark::State& state) {
  constexpr std::size_t kDepth = 20;
  const auto* model = reranker();
  // Tested before resident() is called, so a missing model does not first cost an index build.
  if (model == nullptr) {
    state.SkipWithError("engine or reranker model unavailable");
    return;
  }
  auto& r = resident();
  const auto& db = million();
  std::size_t i = 0;
  std::vector<double> ms;
  std::vector<double> rerank_ms;
  for (auto _ : state) {
    const auto& q = db.rare_queries[i % db.rare_queries.size()];
    const auto started = std::chrono::steady_clock::now();
    auto hits = search_passages(*r.store, r.cache.get(), q, db.query_vectors[i % db.query_vectors.size()], kDepth,
                                std::nullopt);
    ++i;
    if (!hits) {
      state.SkipWithError(to_string(hits.error()).c_str());
      return;
    }
    // A second clock starts inside the first, so the reranking time is a part of the total and not
    // an addition to it.
    const auto reranking = std::chrono::steady_clock::now();
    // The views point into the hits' own strings, so hits must stay alive and unchanged until the
    // scoring is done.
    std::vector<std::string_view> texts;
    for (const auto& h : *hits) texts.push_back(h.text);
    auto scores = model->score_texts(q, texts);
    if (!scores) {
      state.SkipWithError(scores.error().text().c_str());
      return;
    }
    std::vector<std::size_t> order(hits->size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    // Sorts positions rather than hits, best score first. Equal scores keep the hybrid ranking:
    // scores 0.2, 0.9, 0.2 give the order 1, 0, 2.
    std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return (*scores)[a] > (*scores)[b]; });
    benchmark::DoNotOptimize(order);
    rerank_ms.push_back(elapsed_ms(reranking));
    ms.push_back(elapsed_ms(started));
  }
  state.counters["hits"] = static_cast<double>(kDepth);
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p95_ms"] = percentile(ms, 0.95);
  state.counters["rerank_p50_ms"] = percentile(rerank_ms, 0.5);
}
BENCHMARK(BM_HybridSearchRerank20_1M)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// Build, refresh after one file write and the backfilled build run once, on
// a private copy of the database, in that order.
void BM_DenseBuildAndRefresh1M(benchmark::State& state) {
  const auto copy = search_bench_data_dir() / "dense-build-copy.sqlite3";
  // Clears a copy left by a run that returned early; copy_file would fail if the target already
  // existed.
  std::filesystem::remove(copy);
  std::filesystem::copy_file(million().path, copy);
  for (auto _ : state) {
    auto store = store_open(copy);
    if (!store) {
      state.SkipWithError(to_string(store.error()).c_str());
      return;
    }
    // A new cache, apart from the one in resident(), makes the first refresh a full build. The
    // same cache then serves the second refresh, which follows the file write.
    DenseCache cache;
    // The three phases are timed by hand and reported as counters, since the benchmark's own time
    // covers the whole body, opening the store and writing the file included.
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
      // Borrowing a source id that the index already holds attaches the new chunks to an existing
      // source.
      c.source_id = built->index->source_ids.front();
      c.relative_path = file;
      c.text = "a passage written between two searches";
      // Real query vectors serve as embeddings, so their dimension fits the index; the modulo
      // reuses them if there are fewer than 20.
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
    // Both local handles are let go and the cache is cleared, so that nothing here still holds the
    // old index when the next build starts.
    built->index.reset();
    refreshed->index.reset();
    QuantIndex::clear(cache);
    // With chunk_quant empty, the refresh below has to produce those rows again before it can
    // build, and that is the extra work this phase measures.
    if (sqlite3_exec(store->db(), "DELETE FROM chunk_quant", nullptr, nullptr, nullptr) != 0) {
      state.SkipWithError("could not empty chunk_quant");
      return;
    }
    started = std::chrono::steady_clock::now();
    auto backfilled = dense_refresh(cache, *store);
    state.counters["build_with_backfill_ms"] = elapsed_ms(started);
    // No return is needed after this error: it is the last step of the single iteration, and the
    // copy is still removed below.
    if (!backfilled || !backfilled->index) state.SkipWithError("backfilled build failed");
  }
  std::filesystem::remove(copy);
}
BENCHMARK(BM_DenseBuildAndRefresh1M)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ProbeSearchSpeed(benchmark::State& state) {
  for (auto _ : state) {
    auto p = probe_search_speed();
    // Reports the probe's own p95, turned into fractional milliseconds. Each iteration overwrites
    // the counter, so the last of the three is the one shown, while the benchmark's time is that
    // of the whole probe.
    state.counters["p95_ms"] = std::chrono::duration<double, std::milli>(p.p95).count();
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_ProbeSearchSpeed)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

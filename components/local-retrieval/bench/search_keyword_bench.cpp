// The keyword arm on the 100,000- and 1,000,000-chunk benchmark indexes, for
// questions of rare words and for everyday questions whose words ("what",
// "the") match most chunks. Query by query in turn: the arm (its walk over
// the keyword postings) and the full ranking it must equal (every matching
// row sorted by bm25), each first every other question as the second finds
// the rows in the page cache, then the same statement (with LIMIT 40: the
// same rows, as nothing is hidden) run by the sqlite3 command-line tool on
// the same file;
// p50 and p99 of each with the ratios, a check that the arm and the full
// ranking give the same rows, values and order, and the machine's load. At
// 100,000 chunks also the hybrid search of everyday questions; then the size
// of the postings beside the FTS5 index, and the cost of writing a chunk
// with and without its postings.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <fstream>
#include <random>
#include <sstream>

#include "bench_support.hpp"
#include "local-retrieval/dense_index/dense_index.hpp"
#include "local-retrieval/search/arms.hpp"
#include "local-retrieval/search/hybrid.hpp"
#include "local-retrieval/store/chunks.hpp"
#include "local-retrieval/store/sources.hpp"
#include "search/keyword_postings.hpp"
#include "search_bench_db.hpp"

namespace {

using namespace bv::local_retrieval;
using namespace bv::local_retrieval::bench;

std::string match_of(const std::string& query) { return fts5_any_of(search_query_terms(query)); }

const SearchBenchDb& index_of(std::size_t chunks) {
  SearchBenchSpec spec;
  spec.chunks = chunks;
  return search_bench_db(spec);
}

// The sqlite3 tool's time for one statement, run twice in one session so the
// second reads a warm page cache as ours does; -1 when the tool did not run.
struct CliAnswer {
  double ms = -1.0;
  std::string ids;
};
CliAnswer run_cli(const std::filesystem::path& db, const std::string& query) {
  std::string s = search_fts_statement(FtsTable::Chunks);
  s.replace(s.find("?1"), 2, sql_literal(match_of(query)));
  const auto script = search_bench_data_dir() / "keyword-cli.sql";
  {
    std::ofstream out(script);
    out << ".output /dev/null\n" << s << " LIMIT 40;\n.output stdout\n.timer on\n";
    out << "SELECT group_concat(id, ',') FROM (" << s << " LIMIT 40);\n";
  }
  auto run = run_program({"sqlite3", "-readonly", db.string()}, script.string());
  CliAnswer answer;
  if (run.status != 0) return answer;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Run Time: real ", 0) == 0) {
      answer.ms = std::stod(line.substr(15)) * 1000.0;
    } else if (answer.ids.empty()) {
      answer.ids = line;
    }
  }
  return answer;
}

void keyword_arm(benchmark::State& state, std::size_t chunks, bool everyday) {
  const auto& db = index_of(chunks);
  std::vector<std::string> queries = everyday ? db.everyday_queries : db.rare_queries;
  queries.resize(std::min<std::size_t>(queries.size(), chunks > 100'000 ? 25 : 50));
  auto store = store_open(db.path);
  if (!store) {
    state.SkipWithError(to_string(store.error()).c_str());
    return;
  }
  // An untimed pass brings the pages into the page cache for every reader.
  for (std::size_t i = 0; i < 3; ++i) {
    benchmark::DoNotOptimize(search_fts_arm(*store, FtsTable::Chunks, match_of(queries[i]), std::nullopt));
  }
  std::vector<double> ms, full_ms, cli_ms;
  bool same = true, same_as_cli = true, walked = true;
  const double load_before = load_average();
  for (auto _ : state) {
    for (std::size_t i = 0; i < queries.size(); ++i) {
      const auto& q = queries[i];
      KeywordWay way = KeywordWay::Full;
      DbResult<std::vector<RankedRow>> rows, full;
      auto run_arm = [&] {
        const auto started = std::chrono::steady_clock::now();
        rows = search_fts_ranked(*store, FtsTable::Chunks, match_of(q), std::nullopt, &way);
        ms.push_back(elapsed_ms(started));
      };
      auto run_full = [&] {
        const auto started = std::chrono::steady_clock::now();
        full = search_fts_ranked_full(*store, FtsTable::Chunks, match_of(q), std::nullopt);
        full_ms.push_back(elapsed_ms(started));
      };
      if (i % 2 == 0) {
        run_arm();
        run_full();
      } else {
        run_full();
        run_arm();
      }
      if (!rows || !full) {
        state.SkipWithError(to_string(rows ? full.error() : rows.error()).c_str());
        return;
      }
      walked = walked && way == KeywordWay::Postings;
      same = same && *rows == *full;
      const auto cli = run_cli(db.path, q);
      cli_ms.push_back(cli.ms);
      std::string ids;
      for (const auto& r : *rows) ids += (ids.empty() ? "" : ",") + r.hit.id;
      same_as_cli = same_as_cli && cli.ids == ids;
    }
  }
  const double load_after = load_average();
  const double p50 = percentile(ms, 0.5), p99 = percentile(ms, 0.99);
  const double full_p50 = percentile(full_ms, 0.5), full_p99 = percentile(full_ms, 0.99);
  const double cli_p50 = percentile(cli_ms, 0.5), cli_p99 = percentile(cli_ms, 0.99);
  state.counters["p50_ms"] = p50;
  state.counters["p99_ms"] = p99;
  state.counters["full_p50_ms"] = full_p50;
  state.counters["sqlite3_p50_ms"] = cli_p50;
  state.counters["same_as_full"] = same ? 1 : 0;
  state.counters["postings_walk"] = walked ? 1 : 0;
  std::fprintf(stderr,
               "keyword arm, %zu chunks, %s questions, %zu in turn with the full ranking and the sqlite3 tool "
               "(load %.2f before, %.2f after):\n"
               "  arm p50 %.2f ms, p99 %.2f ms (postings walk for every question: %s)\n"
               "  full ranking p50 %.2f ms, p99 %.2f ms: %.1fx the arm's p50; same rows, values and order: %s\n"
               "  sqlite3 tool p50 %.2f ms, p99 %.2f ms: %.1fx the arm's p50; same rows: %s\n",
               chunks, everyday ? "everyday" : "rare-word", queries.size(), load_before, load_after, p50, p99,
               walked ? "yes" : "NO", full_p50, full_p99, p50 > 0 ? full_p50 / p50 : 0.0, same ? "yes" : "NO", cli_p50,
               cli_p99, p50 > 0 ? cli_p50 / p50 : 0.0, same_as_cli ? "yes" : "no");
}

void BM_KeywordArmRareTerms100k(benchmark::State& state) { keyword_arm(state, 100'000, false); }
void BM_KeywordArmEverydayQuestions100k(benchmark::State& state) { keyword_arm(state, 100'000, true); }
void BM_KeywordArmRareTerms1M(benchmark::State& state) { keyword_arm(state, 1'000'000, false); }
void BM_KeywordArmEverydayQuestions1M(benchmark::State& state) { keyword_arm(state, 1'000'000, true); }

BENCHMARK(BM_KeywordArmRareTerms100k)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeywordArmEverydayQuestions100k)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeywordArmRareTerms1M)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeywordArmEverydayQuestions1M)->Iterations(1)->Unit(benchmark::kMillisecond);

// The whole hybrid search (every arm, fusion, shaping) for everyday
// questions at 100,000 chunks, with the resident dense index.
void BM_HybridEverydayQuestions100k(benchmark::State& state) {
  const auto& db = index_of(100'000);
  auto store = store_open(db.path);
  if (!store) {
    state.SkipWithError(to_string(store.error()).c_str());
    return;
  }
  DenseCache cache(bv::system_clock(), DenseCacheOptions{8});
  std::vector<double> ms;
  const double load_before = load_average();
  for (auto _ : state) {
    for (std::size_t i = 0; i < 50; ++i) {
      const auto started = std::chrono::steady_clock::now();
      auto hits = search_passages(*store, &cache, db.everyday_queries[i], db.query_vectors[i % db.query_vectors.size()],
                                  10, std::nullopt);
      if (i >= 3) ms.push_back(elapsed_ms(started));
      if (!hits) {
        state.SkipWithError(to_string(hits.error()).c_str());
        return;
      }
    }
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p95_ms"] = percentile(ms, 0.95);
  std::fprintf(stderr, "hybrid search, 100000 chunks, everyday questions: p50 %.2f ms, p95 %.2f ms (load %.2f, %.2f)\n",
               percentile(ms, 0.5), percentile(ms, 0.95), load_before, load_average());
}
BENCHMARK(BM_HybridEverydayQuestions100k)->Iterations(1)->Unit(benchmark::kMillisecond);

// Bytes of the keyword postings (their tables and indexes) beside the FTS5
// index of chunk texts (its shadow tables), per index size.
void BM_KeywordPostingsSize(benchmark::State& state) {
  for (auto _ : state) {
    for (std::size_t chunks : {std::size_t{100'000}, std::size_t{1'000'000}}) {
      sqlite3* raw = nullptr;
      if (sqlite3_open_v2(index_of(chunks).path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        state.SkipWithError("cannot open the benchmark index");
        sqlite3_close(raw);
        return;
      }
      auto measured = bv::local_retrieval::keyword_postings::sizes(raw);
      sqlite3_close(raw);
      const double postings = measured ? static_cast<double>(measured->postings_bytes) : 0.0;
      const double fts = measured ? static_cast<double>(measured->fts_bytes) : 0.0;
      if (fts == 0) {
        state.SkipWithError("dbstat is not available");
        return;
      }
      state.counters["postings_mb_" + std::to_string(chunks / 1000) + "k"] = postings / 1e6;
      state.counters["fts_mb_" + std::to_string(chunks / 1000) + "k"] = fts / 1e6;
      std::fprintf(stderr, "keyword postings at %zu chunks: %.1f MB beside the FTS5 index's %.1f MB (%.2f of it)\n",
                   chunks, postings / 1e6, fts / 1e6, postings / fts);
    }
  }
}
BENCHMARK(BM_KeywordPostingsSize)->Iterations(1)->Unit(benchmark::kMillisecond);

void write_cost(benchmark::State& state, const std::filesystem::path& dir) {
  auto with = store_open(dir / "with.sqlite3");
  auto without = store_open(dir / "without.sqlite3");
  if (!with || !without) {
    state.SkipWithError("cannot open the stores");
    return;
  }
  char* err = nullptr;
  sqlite3_exec(without->db(),
               "DROP TRIGGER temp.keyword_note_ai; DROP TRIGGER temp.keyword_note_ad; DROP TRIGGER temp.keyword_note_au; "
               "DROP TRIGGER chunks_keyword_ai; DROP TRIGGER chunks_keyword_ad; DROP TRIGGER chunks_keyword_au",
               nullptr, nullptr, &err);
  sqlite3_free(err);
  for (auto* s : {&*with, &*without}) {
    if (!store_upsert_source(*s, "f", "/bench/f", "local_only")) {
      state.SkipWithError("cannot add the source");
      return;
    }
  }
  const auto& db = index_of(100'000);
  std::mt19937 rng(5);
  std::vector<double> with_ms, without_ms;
  constexpr int kChunks = 50;
  for (auto _ : state) {
    for (int file = 0; file < 200; ++file) {
      std::vector<ChunkInput> items;
      for (int i = 0; i < kChunks; ++i) {
        ChunkInput c;
        c.id = "f" + std::to_string(file) + "c" + std::to_string(i);
        c.source_id = "f";
        c.relative_path = "file-" + std::to_string(file) + ".md";
        c.ordinal = i;
        // Texts of the index's own everyday questions and rare words, 48 words or so.
        c.text = db.everyday_queries[rng() % db.everyday_queries.size()] + " " +
                 db.rare_queries[rng() % db.rare_queries.size()] + " " +
                 db.everyday_queries[rng() % db.everyday_queries.size()] + " " +
                 db.rare_queries[rng() % db.rare_queries.size()];
        c.embedding = db.query_vectors[static_cast<std::size_t>(i) % db.query_vectors.size()];
        items.push_back(std::move(c));
      }
      for (auto [s, out] : {std::pair{&*with, &with_ms}, std::pair{&*without, &without_ms}}) {
        const auto started = std::chrono::steady_clock::now();
        if (!store_write_file_chunks(*s, "f", items.front().relative_path, items, std::nullopt)) {
          state.SkipWithError("file write failed");
          return;
        }
        out->push_back(elapsed_ms(started) * 1000.0 / kChunks);
      }
    }
  }
  const double w = percentile(with_ms, 0.5), wo = percentile(without_ms, 0.5);
  state.counters["with_postings_us_per_chunk"] = w;
  state.counters["without_postings_us_per_chunk"] = wo;
  std::fprintf(stderr, "chunk write, p50 per chunk over 200 files of 50: %.1f us with the postings, %.1f us without "
               "(%.2fx; load %.2f)\n", w, wo, wo > 0 ? w / wo : 0.0, load_average());
}

// The cost of a file write per chunk, file by file in turn into two new
// stores: one as it is, one with the postings' triggers taken away (the
// write as it was before the postings).
void BM_ChunkWriteWithAndWithoutPostings(benchmark::State& state) {
  const auto dir = search_bench_data_dir() / "write-cost";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  write_cost(state, dir);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ChunkWriteWithAndWithoutPostings)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace


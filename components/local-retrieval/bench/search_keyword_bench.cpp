// The keyword arm over the 1,000,000-chunk benchmark index, for questions of
// rare words and for everyday questions whose words ("what", "the") match
// most chunks. p50 and p99 per question of the arm's one-pass ranking and,
// side by side in the same run, of the full ranking it replaces (every
// matching row sorted by bm25), with their ratio and a check that both give
// the same rows, values and order; then the same statements (with LIMIT 40:
// the same rows, as nothing is hidden) run by the sqlite3 command-line tool
// on the same file, with the ratio.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

#include "bench_support.hpp"
#include "local-retrieval/search/arms.hpp"
#include "search_bench_db.hpp"

namespace {

using namespace bv::local_retrieval;
using namespace bv::local_retrieval::bench;

std::string match_of(const std::string& query) { return fts5_any_of(search_query_terms(query)); }

// Per-statement times of the sqlite3 tool (its timer has millisecond steps)
// and its total wall time per statement, start-up excluded.
struct CliTimes {
  std::vector<double> ms;
  double mean_wall_ms = 0.0;
  std::string first_ids;
};

CliTimes run_cli(const std::filesystem::path& db, const std::vector<std::string>& queries) {
  const std::string statement = search_fts_statement(FtsTable::Chunks);
  const auto script = search_bench_data_dir() / "keyword-cli.sql";
  {
    std::ofstream out(script);
    out << ".timer on\n.output /dev/null\n";
    for (const auto& q : queries) {
      std::string s = statement;
      s.replace(s.find("?1"), 2, sql_literal(match_of(q)));
      out << s << " LIMIT 40;\n";
    }
  }
  const auto empty = search_bench_data_dir() / "empty-cli.sql";
  std::ofstream(empty) << ".timer on\n";
  CliTimes times;
  const double startup = run_program({"sqlite3", "-readonly", db.string()}, empty.string()).wall_ms;
  auto run = run_program({"sqlite3", "-readonly", db.string()}, script.string());
  if (run.status != 0) return times;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Run Time: real ", 0) == 0) times.ms.push_back(std::stod(line.substr(15)) * 1000.0);
  }
  times.mean_wall_ms = (run.wall_ms - startup) / static_cast<double>(queries.size());
  // The rows of the first question, to check both read the same.
  const auto check = search_bench_data_dir() / "keyword-check.sql";
  {
    std::string s = statement;
    s.replace(s.find("?1"), 2, sql_literal(match_of(queries.front())));
    std::ofstream(check) << "SELECT group_concat(id, ',') FROM (" << s << " LIMIT 40);\n";
  }
  times.first_ids = run_program({"sqlite3", "-readonly", db.string()}, check.string()).out;
  while (!times.first_ids.empty() && times.first_ids.back() == '\n') times.first_ids.pop_back();
  return times;
}

void keyword_arm(benchmark::State& state, bool everyday) {
  const auto& db = search_bench_db();
  // An everyday question scores most of the index, seconds each: 25 of them.
  std::vector<std::string> queries = everyday ? db.everyday_queries : db.rare_queries;
  if (everyday) queries.resize(std::min<std::size_t>(queries.size(), 25));
  auto store = store_open(db.path);
  if (!store) {
    state.SkipWithError(to_string(store.error()).c_str());
    return;
  }
  // An untimed pass brings the pages into the page cache for both readers.
  for (std::size_t i = 0; i < queries.size() && i < (everyday ? 3U : queries.size()); ++i) {
    benchmark::DoNotOptimize(search_fts_arm(*store, FtsTable::Chunks, match_of(queries[i]), std::nullopt));
  }
  std::vector<double> ms, full_ms;
  std::string first_ids;
  bool same = true;
  for (auto _ : state) {
    for (const auto& q : queries) {
      auto started = std::chrono::steady_clock::now();
      auto rows = search_fts_ranked(*store, FtsTable::Chunks, match_of(q), std::nullopt);
      ms.push_back(elapsed_ms(started));
      started = std::chrono::steady_clock::now();
      auto full = search_fts_ranked_full(*store, FtsTable::Chunks, match_of(q), std::nullopt);
      full_ms.push_back(elapsed_ms(started));
      if (!rows || !full) {
        state.SkipWithError(to_string(rows ? full.error() : rows.error()).c_str());
        return;
      }
      same = same && *rows == *full;
      if (&q == &queries.front() && first_ids.empty()) {
        for (const auto& r : *rows) first_ids += (first_ids.empty() ? "" : ",") + r.hit.id;
      }
      benchmark::DoNotOptimize(rows);
    }
  }
  const double full_p50 = percentile(full_ms, 0.5), full_p99 = percentile(full_ms, 0.99);
  state.counters["full_p50_ms"] = full_p50;
  state.counters["full_p99_ms"] = full_p99;
  state.counters["same_as_full"] = same ? 1 : 0;
  const double p50 = percentile(ms, 0.5), p99 = percentile(ms, 0.99);
  state.counters["p50_ms"] = p50;
  state.counters["p99_ms"] = p99;
  const CliTimes cli = run_cli(db.path, queries);
  const double cli_p50 = percentile(cli.ms, 0.5), cli_p99 = percentile(cli.ms, 0.99);
  state.counters["sqlite3_p50_ms"] = cli_p50;
  state.counters["sqlite3_p99_ms"] = cli_p99;
  state.counters["sqlite3_mean_ms"] = cli.mean_wall_ms;
  double mean = 0;
  for (double m : ms) mean += m;
  mean /= static_cast<double>(ms.size());
  state.counters["mean_ms"] = mean;
  state.counters["ratio_mean"] = cli.mean_wall_ms > 0 ? mean / cli.mean_wall_ms : 0.0;
  state.counters["same_rows"] = cli.first_ids == first_ids ? 1 : 0;
  std::fprintf(stderr,
               "keyword arm (%s): p50 %.2f ms, p99 %.2f ms, mean %.2f ms; full ranking: p50 %.2f ms, p99 %.2f ms "
               "(p50 ratio %.2f), same rows, values and order %s; sqlite3 tool: p50 %.0f ms, p99 %.0f ms, "
               "mean %.2f ms; ratio of means %.2f; same rows %s\n",
               everyday ? "everyday" : "rare", p50, p99, mean, full_p50, full_p99, p50 > 0 ? full_p50 / p50 : 0.0,
               same ? "yes" : "NO", cli_p50, cli_p99, cli.mean_wall_ms, cli.mean_wall_ms > 0 ? mean / cli.mean_wall_ms : 0.0,
               cli.first_ids == first_ids ? "yes" : "no");
}

void BM_KeywordArmRareTerms(benchmark::State& state) { keyword_arm(state, false); }
void BM_KeywordArmEverydayQuestions(benchmark::State& state) { keyword_arm(state, true); }

BENCHMARK(BM_KeywordArmRareTerms)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeywordArmEverydayQuestions)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

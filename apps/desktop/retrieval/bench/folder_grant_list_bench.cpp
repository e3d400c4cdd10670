// The folder list the front end asks for whenever it shows kept folders:
// 50 kept folders with 10,000 file issues each (failed files and every skip
// group), a few masked files and files with hard pages. The list holds the
// local index lock from its first store call to its last, so the time of
// one list is how long every index pass of the other threads waits; the
// watcher registry is read before, in well under a microsecond.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "local-retrieval/store/file_issues.hpp"
#include "local-retrieval/store/ocr_rows.hpp"
#include "local-retrieval/store/sources.hpp"
#include "retrieval/folder_status.hpp"

namespace {

namespace fs = std::filesystem;
namespace lr = bv::local_retrieval;
using namespace bv::retrieval;

constexpr int kFolders = 50;
constexpr int kIssuesPerFolder = 10'000;

void run(sqlite3* db, const std::string& sql) {
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

struct KeptFolders {
  fs::path dir;
  std::unique_ptr<RetrievalState> state;

  KeptFolders() {
    std::string tmpl = (fs::temp_directory_path() / "bv-folder-list-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    auto store = lr::store_open(dir / std::string(lr::STORE_FILE_NAME));
    if (!store) std::abort();
    state = std::make_unique<RetrievalState>(std::move(*store));
    auto index = state->local_index.lock();
    if (!index) std::abort();
    sqlite3* db = (*index)->db();
    static constexpr const char* kGroups[][2] = {{"failed", ""},        {"skipped", "corrupt"},
                                                 {"skipped", "no_text"}, {"skipped", "too_large"},
                                                 {"skipped", "encrypted"}, {"skipped", "unsupported_type"},
                                                 {"skipped", "not_english"}, {"skipped", "odd"}};
    run(db, "BEGIN");
    for (int f = 0; f < kFolders; ++f) {
      const std::string id = fmt::format("{:064x}", f + 1);
      const std::string root = (dir / fmt::format("folder-{:02}", f)).string();
      if (!lr::store_upsert_source(**index, id, root, "local_only") || !lr::store_set_root_path(**index, id, root))
        std::abort();
      for (int i = 0; i < kIssuesPerFolder; ++i) {
        const auto& group = kGroups[i % 8];
        const std::string category = *group[1] ? fmt::format("'{}'", group[1]) : "NULL";
        run(db, fmt::format("INSERT INTO file_issues (source_id, relative_path, kind, reason, category) "
                            "VALUES ('{}', 'docs/{:05}.pdf', '{}', 'why', {})",
                            id, i, group[0], category));
      }
      for (int m = 0; m < 30; ++m)
        if (!lr::store_set_masked_file(**index, id, fmt::format("env/{:02}.env", m), {"api_key"})) std::abort();
      for (int h = 0; h < 30; ++h) {
        const lr::OcrJob job{id, fmt::format("scans/{:02}.pdf", h), fmt::format("{:064x}", h)};
        if (!lr::store_queue_ocr(**index, job.source_id, job.relative_path, job.content_hash)) std::abort();
        if (h % 2 == 0) {
          lr::OcrReadResult read{"engine", {{2, "table"}}, {"page one", "page two"}, 0, 0};
          if (!lr::store_finish_ocr(**index, job, read)) std::abort();
        }
      }
    }
    run(db, "COMMIT");
    run(db, "ANALYZE");
  }
  ~KeptFolders() {
    state.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

KeptFolders& kept_folders() {
  static KeptFolders kept;
  return kept;
}

void BM_FolderGrantList(benchmark::State& bench) {
  KeptFolders& kept = kept_folders();
  for (auto _ : bench) {
    auto list = list_folder_grants(*kept.state, {});
    if (!list || list->size() != kFolders) {
      bench.SkipWithError("the folder list failed");
      break;
    }
    benchmark::DoNotOptimize(list);
  }
  bench.counters["folders"] = kFolders;
  bench.counters["issues_per_folder"] = kIssuesPerFolder;
}
BENCHMARK(BM_FolderGrantList)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// The store's group counts of the same 50 folders alone, under the same lock:
// the share of the list that counting each folder's 10,000 issues takes.
void BM_FileIssueCountsAlone(benchmark::State& bench) {
  KeptFolders& kept = kept_folders();
  for (auto _ : bench) {
    auto index = kept.state->local_index.lock();
    if (!index) std::abort();
    for (int f = 0; f < kFolders; ++f) {
      auto counts = lr::store_file_issue_counts(**index, fmt::format("{:064x}", f + 1));
      if (!counts) std::abort();
      benchmark::DoNotOptimize(counts);
    }
  }
}
BENCHMARK(BM_FileIssueCountsAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same 50 folders' groups counted from the issue rows themselves, as the
// store did before it kept the counts: the peer of the line above.
void BM_FileIssueFullCountAlone(benchmark::State& bench) {
  KeptFolders& kept = kept_folders();
  for (auto _ : bench) {
    auto index = kept.state->local_index.lock();
    if (!index) std::abort();
    for (int f = 0; f < kFolders; ++f) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2((*index)->db(),
                             "SELECT CASE WHEN kind = 'failed' THEN 'failed' WHEN category IN ('too_large', 'no_text', "
                             "'encrypted', 'corrupt', 'unsupported_type', 'not_english') THEN category ELSE 'other' "
                             "END AS grp, COUNT(*) FROM file_issues WHERE source_id = ?1 GROUP BY grp ORDER BY grp",
                             -1, &st, nullptr) != SQLITE_OK)
        std::abort();
      const std::string id = fmt::format("{:064x}", f + 1);
      sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      std::int64_t total = 0;
      while (sqlite3_step(st) == SQLITE_ROW) total += sqlite3_column_int64(st, 1);
      sqlite3_finalize(st);
      if (total != kIssuesPerFolder) std::abort();
    }
  }
}
BENCHMARK(BM_FileIssueFullCountAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

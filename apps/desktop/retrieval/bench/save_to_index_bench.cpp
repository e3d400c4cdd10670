// Saving one file in a kept folder of 10,000 files until its new chunks are
// in the index: the watcher's debounce, the rescan worker's round, the walk's
// verdict on the changed path, extraction, embedding and the write, with the
// folder kept through create_folder_grant and the default folder services
// (system clock, 2 s debounce). The time ends at the worker's reindex batch
// event, sent once the pass has written; the new text is then checked in the
// store, untimed. The embedder is the generated tiny one.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_app.hpp"
#include "bench_support.hpp"
#include "inference/bench/bench_support.hpp"
#include "local-retrieval/store/store.hpp"
#include "records/events.hpp"
#include "retrieval/folder_grants.hpp"

namespace {

namespace fs = std::filesystem;
using namespace bv;
using namespace bv::retrieval;
namespace lr = bv::local_retrieval;
namespace lrb = bv::local_retrieval::bench;
namespace rb = bv::retrieval::bench;

constexpr int kDirs = 100;
constexpr int kFilesPerDir = 100;  // 10,000 files
constexpr auto kEventWait = std::chrono::seconds(60);

std::string file_text(int dir, int file, std::string_view word) {
  return fmt::format(
      "Meeting notes for project {0} number {1}. The team reviewed the quarterly budget, agreed on the delivery "
      "plan and asked the design group for a {2} review before the next milestone. Open questions stay on the "
      "shared list until the owners answer them.\n",
      dir, file, word);
}

fs::path relative_file(int dir, int file) { return fs::path(fmt::format("notes-{:03}", dir)) / fmt::format("{:03}.txt", file); }

// Counts the reindex batch events the worker sends.
struct BatchEvents {
  std::mutex lock;
  std::condition_variable arrived;
  std::uint64_t count = 0;

  void note() {
    {
      std::lock_guard held(lock);
      ++count;
    }
    arrived.notify_all();
  }
  std::uint64_t seen() {
    std::lock_guard held(lock);
    return count;
  }
  bool wait_past(std::uint64_t before) {
    std::unique_lock held(lock);
    return arrived.wait_for(held, kEventWait, [&] { return count > before; });
  }
};

// The kept folder, kept once: the first index of all 10,000 files runs
// before the first timed save.
struct KeptFolder {
  std::unique_ptr<rb::BenchApp> bench;
  std::shared_ptr<RetrievalState> state;
  std::shared_ptr<BatchEvents> events = std::make_shared<BatchEvents>();
  FolderPicks picks;
  fs::path root;
  std::string source_id;
  std::uint64_t chunks = 0;
  std::string error;

  KeptFolder() {
    const auto& engine = inference::bench::setup();
    if (!engine.ok) {
      error = "the engine or the generated models could not be made";
      return;
    }
    bench = std::make_unique<rb::BenchApp>(
        "bv-save-index-bench",
        std::vector<rb::InstalledModel>{
            {ModelId::Embedder, engine.dir / "bert384.onnx", inference::bench::fixture_vocab()}});
    if (!bench->ok()) {
      error = "the benchmark's application folder could not be made";
      return;
    }
    auto env = bench->registry().try_state<AppEnvironment>();
    env->emit = [events = events](std::string_view name, std::string) {
      if (name == records::event::kFolderReindexBatch) events->note();
    };
    bench->registry().manage(std::make_shared<FolderServices>());

    root = bench->root() / "kept";
    for (int d = 0; d < kDirs; ++d) {
      fs::create_directories(root / relative_file(d, 0).parent_path());
      for (int f = 0; f < kFilesPerDir; ++f)
        std::ofstream(root / relative_file(d, f), std::ios::binary) << file_text(d, f, "careful");
    }
    auto store = lr::store_open(bench->root() / std::string(lr::STORE_FILE_NAME));
    if (!store) {
      error = "the store could not be opened: " + lr::to_string(store.error());
      return;
    }
    state = std::make_shared<RetrievalState>(std::move(*store));
    auto picked = record_folder_pick(picks, root);
    if (!picked) {
      error = picked.error();
      return;
    }
    auto created = create_folder_grant(bench->app(), state, picks, *picked, "kept");
    if (!created) {
      error = "keeping the folder failed: " + created.error();
      return;
    }
    source_id = created->status.source_id;
    chunks = created->status.chunk_count;
    if (created->status.file_count != kDirs * kFilesPerDir) error = "the first index missed files";
  }

  // The worker is stopped and let go of the application before it goes.
  ~KeptFolder() {
    if (!state) return;
    std::vector<WatcherEntry> entries;
    if (auto registry = state->watcher_registry.lock()) {
      for (auto& [id, entry] : **registry) entries.push_back(entry);
      (*registry)->clear();
    }
    for (auto& entry : entries) entry.stop->store(true);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (auto& entry : entries)
      while (entry.status.use_count() > 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // Whether the file's current chunks hold the word.
  bool indexed(const fs::path& relative, const std::string& word) {
    auto index = state->local_index.lock();
    if (!index) return false;
    sqlite3_stmt* st = nullptr;
    const char* sql =
        "SELECT COUNT(*) FROM chunks WHERE source_id = ?1 AND relative_path = ?2 AND version_removed IS NULL "
        "AND instr(text, ?3) > 0";
    if (sqlite3_prepare_v2((*index)->db(), sql, -1, &st, nullptr) != SQLITE_OK) return false;
    const std::string path = relative.generic_string();
    sqlite3_bind_text(st, 1, source_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, word.c_str(), -1, SQLITE_TRANSIENT);
    const bool found = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int64(st, 0) > 0;
    sqlite3_finalize(st);
    return found;
  }
};

void BM_SaveToIndex(benchmark::State& bench) {
  static KeptFolder kept;
  if (!kept.error.empty()) {
    bench.SkipWithError(kept.error.c_str());
    return;
  }
  std::vector<double> ms;
  int round = 0;
  for (auto _ : bench) {
    const int d = (round * 37) % kDirs;
    const int f = (round * 53) % kFilesPerDir;
    const std::string word = fmt::format("saved{:04}round", round++);
    const fs::path relative = relative_file(d, f);
    const std::uint64_t before = kept.events->seen();
    const auto start = std::chrono::steady_clock::now();
    // Saved in place, as most editors do.
    std::ofstream(kept.root / relative, std::ios::binary | std::ios::trunc) << file_text(d, f, word);
    if (!kept.events->wait_past(before)) {
      bench.SkipWithError("no reindex batch followed the save");
      return;
    }
    ms.push_back(lrb::elapsed_ms(start));
    if (!kept.indexed(relative, word)) {
      bench.SkipWithError("the saved text is not in the index");
      return;
    }
  }
  bench.counters["p50_ms"] = lrb::percentile(ms, 0.5);
  bench.counters["max_ms"] = lrb::percentile(ms, 1.0);
  bench.counters["files"] = kDirs * kFilesPerDir;
  bench.counters["chunks"] = static_cast<double>(kept.chunks);
}
// Each round waits out the 2 s debounce, so a few rounds are enough.
BENCHMARK(BM_SaveToIndex)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();

}  // namespace

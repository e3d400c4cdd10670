// The catch-up of a kept folder of 100,000 small files (100 folders of
// 1,000): once with nothing changed (the walk with its hashes, the diff
// against the recorded hashes and the closing issue step; no model is
// asked), and once after one file changed, indexed with the tiny generated
// model of the inference tests.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "folder-index/walk.hpp"
#include "inference/bench/bench_support.hpp"
#include "local-retrieval/indexer/catch_up.hpp"
#include "local-retrieval/store/listings.hpp"
#include "local-retrieval/store/sources.hpp"

namespace bv::local_retrieval {
namespace {

namespace fs = std::filesystem;

// Times the catch-up of a large folder with its store, beside the walk alone as a floor. The three
// benchmarks share one Kept object, which prepare fills on the first call of kept() with the
// folder's path, an open store and any set-up error; each benchmark checks that error first. The
// store lives on from one benchmark to the next. The unchanged case needs its hashes to match the
// disk, so it is registered ahead of the case that rewrites a file.
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;

// A non-empty error means prepare stopped early, and the store may then be absent, so read error
// before using store.
struct Kept {
  fs::path root;
  fs::path db;
  std::optional<StoreMutex> store;
  std::string error;
  ~Kept() {
    // Close the database before its files go: SQLite keeps the -wal and -shm files beside the main
    // one while a connection is open.
    store.reset();
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix, ec);
  }
};

// The text depends on the two numbers alone, so writing note_text(42, 7) again restores exactly
// the bytes that were generated.
std::string note_text(int folder, int file) {
  return "Meeting note " + std::to_string(folder) + "-" + std::to_string(file) +
         ": the team agreed on the release plan, the budget review moves to next week and the open questions "
         "about the migration go to the platform group.\n";
}

void prepare(Kept& out) {
  out.root = fs::path(BV_BENCH_DATA_DIR) / "catch-up-100k";
  // The marker is written after the last note. A generation that was cut short leaves no marker,
  // and the next run deletes the partial folder and starts again.
  const fs::path done = fs::path(BV_BENCH_DATA_DIR) / "catch-up-100k.done";
  if (!fs::exists(done)) {
    fs::remove_all(out.root);
    for (int d = 0; d < kFolders; ++d) {
      const fs::path dir = out.root / ("folder-" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < kFilesPerFolder; ++f) {
        std::ofstream(dir / ("note-" + std::to_string(f) + ".txt"), std::ios::binary) << note_text(d, f);
      }
    }
    std::ofstream(done) << "ok\n";
  }
  out.db = fs::temp_directory_path() / ("bv-catch-up-bench-" + std::to_string(::getpid()) + ".sqlite3");
  auto opened = store_open(out.db);
  if (!opened) {
    out.error = to_string(opened.error());
    return;
  }
  out.store.emplace("local index", std::move(*opened));
  // The guard is held until prepare returns, so it covers the source rows and all the hash writes
  // below.
  auto guard = out.store->lock();
  RetrievalStore& s = guard->get();
  (void)store_upsert_source(s, "bench", out.root.string(), "local_only");
  (void)store_set_root_path(s, "bench", out.root.string());
  const auto snapshot = folder_index::walk_folder_root(out.root, {});
  if (snapshot.files.size() != static_cast<std::size_t>(kFolders * kFilesPerFolder)) {
    out.error = "the generated folder is incomplete";
    return;
  }
  // One transaction spans all 100,000 upserts; in SQLite's autocommit mode each would be committed
  // by itself.
  sqlite3_exec(s.db(), "BEGIN", nullptr, nullptr, nullptr);
  for (const auto& f : snapshot.files) (void)store_upsert_file_hash(s, "bench", f.relative_path, f.content_hash);
  sqlite3_exec(s.db(), "COMMIT", nullptr, nullptr, nullptr);
}

// The folder is generated once into the build tree's benchmark data; the
// store is fresh each run, with every file's hash recorded as after an index.
Kept& kept() {
  static Kept k;
  // The comma expression runs prepare for its effect and yields true. As a static initialiser it
  // runs once, after k has been constructed.
  static const bool ready = (prepare(k), true);
  (void)ready;
  return k;
}

EmbedderProvider no_model() {
  return []() -> std::expected<SharedEmbedder, std::string> { return std::unexpected(std::string("not wanted")); };
}

void BM_CatchUpUnchanged100kFiles(benchmark::State& state) {
  Kept& k = kept();
  if (!k.error.empty()) return state.SkipWithError(k.error.c_str());
  auto sink = silent_progress_sink(FLOOR_PROFILE);
  for (auto _ : state) {
    auto stats = indexer_catch_up(*k.store, no_model(), "bench", k.root, {}, {}, sink);
    if (!stats) return state.SkipWithError(stats.error().text().c_str());
    // A single edited note gives 1 + 0 and ends the benchmark, since the time would no longer be
    // that of an unchanged folder.
    if (stats->files_indexed + stats->files_removed != 0) return state.SkipWithError("the folder changed");
  }
  state.counters["files"] = kFolders * kFilesPerFolder;
}
BENCHMARK(BM_CatchUpUnchanged100kFiles)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The walk alone (listing, reading and hashing every file): the floor under
// the unchanged catch-up.
void BM_WalkOnly100kFiles(benchmark::State& state) {
  Kept& k = kept();
  if (!k.error.empty()) return state.SkipWithError(k.error.c_str());
  for (auto _ : state) {
    auto snapshot = folder_index::walk_folder_root(k.root, {});
    benchmark::DoNotOptimize(snapshot.files.data());
  }
}
BENCHMARK(BM_WalkOnly100kFiles)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CatchUpOneFileChanged100kFiles_TinyModel(benchmark::State& state) {
  Kept& k = kept();
  if (!k.error.empty()) return state.SkipWithError(k.error.c_str());
  if (!inference::bench::setup().ok) return state.SkipWithError("the inference engine or its models failed");
  auto loaded = inference::Embedder::load(inference::bench::setup().dir / "bert384.onnx",
                                          fs::path(BV_TEST_SOURCE_DIR) / "fixtures" / "vocab.txt");
  if (!loaded) return state.SkipWithError(loaded.error().text().c_str());
  auto model = std::make_shared<const inference::Embedder>(std::move(*loaded));
  // Each call hands out the model loaded above, so loading stays outside the timed loop. The
  // lambda refers to the local model and must not outlive this function.
  const EmbedderProvider provider = [&]() -> std::expected<SharedEmbedder, std::string> { return model; };
  auto sink = silent_progress_sink(FLOOR_PROFILE);
  const fs::path changed = k.root / "folder-42" / "note-7.txt";
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The rising revision number gives the note new content, and so a new hash, in every
    // iteration. The temporary stream closes at the end of the statement, before timing resumes.
    std::ofstream(changed, std::ios::binary | std::ios::trunc)
        << note_text(42, 7) << "Revision " << ++round << " adds the new owner of the migration.\n";
    state.ResumeTiming();
    auto stats = indexer_catch_up(*k.store, provider, "bench", k.root, {}, {}, sink);
    if (!stats) return state.SkipWithError(stats.error().text().c_str());
    if (stats->files_indexed != 1) return state.SkipWithError("the changed file was not indexed");
  }
  // The folder is kept for later runs, so the note gets its generated text back.
  std::ofstream(changed, std::ios::binary | std::ios::trunc) << note_text(42, 7);
}
BENCHMARK(BM_CatchUpOneFileChanged100kFiles_TinyModel)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace bv::local_retrieval

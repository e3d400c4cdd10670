// The services' own costs over the stores: an upload through the shared value
// beside the same put on the cache alone, the budget lookup every upload
// makes, the note list that opens up to 200 notes, and a 1 MB file name.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "panicking_store.hpp"
#include "private-stores/copies.hpp"
#include "private-stores/originals_state.hpp"

namespace bv::private_stores {
namespace {

namespace fs = std::filesystem;

struct BenchDir {
  BenchDir() {
    std::string tmpl = (fs::temp_directory_path() / "bv-private-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

std::shared_ptr<keychain::OriginalsKeyStore> memory_keys() {
  auto store = std::make_shared<keychain::testing::PanickingStore>();
  store->panicking = false;
  return keychain::make_originals_key_store(store);
}

std::vector<Disk> one_disk() { return {{"/", 100ull << 30}}; }

dispatch::RawRequest upload_request(std::size_t bytes) {
  dispatch::RawRequest request{webview_shell::Bytes(bytes, 0x5a), {}};
  request.headers.add("x-workspace-id", "ws");
  request.headers.add("x-document-id", "doc");
  request.headers.add("x-knowledge-base-id", "kb");
  request.headers.add("x-bytes", std::to_string(bytes));
  return request;
}

void BM_UploadThroughTheService(benchmark::State& state) {
  BenchDir dir;
  OriginalsState stores(memory_keys(), dir.path / "originals", system_clock(), one_disk);
  auto request = upload_request(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto put = stores.put(request);
    if (!put || put->kept != records::KeepOutcome::Kept) state.SkipWithError("upload failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UploadThroughTheService)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

void BM_UploadOnTheCacheAlone(benchmark::State& state) {
  BenchDir dir;
  std::array<std::uint8_t, 32> key{};
  key.fill(3);
  auto cache = originals_cache::OriginalsCache::open(dir.path / "ws", key);
  if (!cache) return state.SkipWithError("no cache");
  auto request = upload_request(static_cast<std::size_t>(state.range(0)));
  originals_cache::PutRequest put{"doc", "kb", std::nullopt, request.body.size(), 1, kMaxCacheBudget};
  for (auto _ : state)
    if (!cache->put(put, request.body)) state.SkipWithError("put failed");
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UploadOnTheCacheAlone)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

void BM_UploadBudgetOfThisMachine(benchmark::State& state) {
  BenchDir dir;
  for (auto _ : state) benchmark::DoNotOptimize(byte_budget(dir.path, system_disks()));
}
BENCHMARK(BM_UploadBudgetOfThisMachine)->Unit(benchmark::kMicrosecond);

void BM_NoteListOf200(benchmark::State& state) {
  BenchDir dir;
  OriginalsState stores(memory_keys(), dir.path / "originals", system_clock(), one_disk);
  std::string note(1024, 'n');
  for (int i = 0; i < 200; ++i)
    if (!stores.kept.put_note("ws", "n" + std::to_string(i), note)) return state.SkipWithError("put failed");
  for (auto _ : state) {
    auto notes = stores.kept.list_notes("ws");
    if (!notes || notes->size() != 200) state.SkipWithError("list failed");
  }
}
BENCHMARK(BM_NoteListOf200)->Unit(benchmark::kMillisecond);

void BM_CleanAOneMegabyteName(benchmark::State& state) {
  std::string name;
  for (int i = 0; i < (1 << 20) / 4; ++i) name += "a\xc3\xa9:";
  for (auto _ : state) benchmark::DoNotOptimize(clean_file_name(name));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(name.size()));
}
BENCHMARK(BM_CleanAOneMegabyteName)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bv::private_stores

BENCHMARK_MAIN();

// Put and get of a 200 MiB original document, with and without its digest check.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "originals-cache/originals_cache.hpp"
#include "peak_memory.hpp"
#include "base/sha256.hpp"

namespace bv::originals_cache {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kDocument = std::size_t{200} << 20;
constexpr std::uint64_t kBudget = std::uint64_t{1} << 30;

std::vector<std::uint8_t> key() { return std::vector<std::uint8_t>(32, 0x3c); }

void BM_PutOriginal200MiB(benchmark::State& state) {
  const bool with_digest = state.range(0) != 0;
  const fs::path dir = store_bench::bench_dir("originals-put");
  auto cache = OriginalsCache::open(dir, key());
  const Bytes doc(kDocument, 'd');
  std::optional<std::string> digest;
  if (with_digest) digest = sha256_hex(doc);
  double peak = 0;
  std::uint64_t t = 1;
  for (auto _ : state) {
    store_bench::PeakMemory memory;
    auto put = cache->put(PutRequest{"doc", "kb", digest, kDocument, t++, kBudget}, doc);
    if (!put) state.SkipWithError(put.error().message().c_str());
    peak = std::max(peak, memory.extra_mib());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDocument));
  state.counters["peak_extra_MiB"] = peak;
  fs::remove_all(dir);
}
BENCHMARK(BM_PutOriginal200MiB)->ArgName("digest")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetOriginal200MiB(benchmark::State& state) {
  const fs::path dir = store_bench::bench_dir("originals-get");
  auto cache = OriginalsCache::open(dir, key());
  if (!cache->put(PutRequest{"doc", "kb", std::nullopt, kDocument, 1, kBudget}, Bytes(kDocument, 'd'))) {
    state.SkipWithError("put failed");
  }
  double peak = 0;
  std::uint64_t t = 2;
  for (auto _ : state) {
    store_bench::PeakMemory memory;
    auto got = cache->get("doc", t++);
    if (!got || got->status != CopyLookup::Status::Found) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(got->bytes.data());
    peak = std::max(peak, memory.extra_mib());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDocument));
  state.counters["peak_extra_MiB"] = peak;
  fs::remove_all(dir);
}
BENCHMARK(BM_GetOriginal200MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace bv::originals_cache

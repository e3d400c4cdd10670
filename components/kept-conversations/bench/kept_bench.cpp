// Keep and get of the largest conversation, beside sealing and opening the
// same bytes without the store (the cipher's own rate on this machine).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "kept-conversations/kept_store.hpp"
#include "peak_memory.hpp"

namespace bv::kept_conversations {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kConversation = (std::size_t{64} << 20) - kSealOverhead;

std::vector<std::uint8_t> key() { return std::vector<std::uint8_t>(32, 0x5a); }

void BM_SealInMemory(benchmark::State& state) {
  auto cipher = SealCipher::create(key());
  const Bytes plain(kConversation, 'c');
  for (auto _ : state) {
    auto sealed = seal_file(*cipher, kKeptMagic, "label:conversation:c", plain);
    benchmark::DoNotOptimize(sealed->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kConversation));
}
BENCHMARK(BM_SealInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KeepConversation64MiB(benchmark::State& state) {
  const fs::path dir = store_bench::bench_dir("kept-keep");
  auto store = open_kept_store(dir, key());
  const Bytes plain(kConversation, 'c');
  double peak = 0;
  std::uint64_t t = 1;
  for (auto _ : state) {
    store_bench::PeakMemory memory;
    auto kept = store->keep(KeptKind::Conversation, "c", 10, t++, plain);
    if (!kept) state.SkipWithError(kept.error().message().c_str());
    peak = std::max(peak, memory.extra_mib());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kConversation));
  state.counters["peak_extra_MiB"] = peak;
  fs::remove_all(dir);
}
BENCHMARK(BM_KeepConversation64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetConversation64MiB(benchmark::State& state) {
  const fs::path dir = store_bench::bench_dir("kept-get");
  auto store = open_kept_store(dir, key());
  if (!store->keep(KeptKind::Conversation, "c", 10, 1, Bytes(kConversation, 'c'))) state.SkipWithError("keep failed");
  double peak = 0;
  for (auto _ : state) {
    store_bench::PeakMemory memory;
    auto got = store->get(KeptKind::Conversation, "c", 2);
    if (!got || !*got) state.SkipWithError("get failed");
    benchmark::DoNotOptimize((*got)->data());
    peak = std::max(peak, memory.extra_mib());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kConversation));
  state.counters["peak_extra_MiB"] = peak;
  fs::remove_all(dir);
}
BENCHMARK(BM_GetConversation64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace bv::kept_conversations

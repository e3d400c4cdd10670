#include <benchmark/benchmark.h>

#include "context/built_front_end.hpp"
#include "context/front_end.hpp"

using namespace bv::context;

// One lookup: a SipHash of the key, one pair, one comparison.
static void BM_Lookup(benchmark::State& state) {
  const auto& files = built_front_end().files;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& e = files.entries[i++ % files.entries.size()];
    benchmark::DoNotOptimize(files.find(e.key));
  }
}
BENCHMARK(BM_Lookup);

// A whole page request: lookup, decompression, policy with fresh nonces.
static void BM_ServeStartPage(benchmark::State& state) {
  FrontEndServer server(std::make_shared<EmbeddedFrontEnd>(built_front_end()), built_in_configuration().security,
                        "app://localhost");
  for (auto _ : state) benchmark::DoNotOptimize(server.serve_front_end("app://localhost/"));
}
BENCHMARK(BM_ServeStartPage);

// The largest file of the table, decompressed in 4096-byte steps.
static void BM_ReadLargestFile(benchmark::State& state) {
  EmbeddedFrontEnd fe(built_front_end());
  std::string_view largest;
  std::size_t size = 0;
  for (const auto& e : fe.entries())
    if (e.value.size() > size) size = e.value.size(), largest = e.key;
  std::size_t out = 0;
  for (auto _ : state) {
    auto bytes = fe.read_file(largest);
    out = bytes->size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out));
}
BENCHMARK(BM_ReadLargestFile);

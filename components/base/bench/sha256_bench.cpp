#include <benchmark/benchmark.h>

#include <string>

#include "base/base64.hpp"
#include "base/sha256.hpp"

static void BM_Sha256Hex(benchmark::State& state) {
  std::string data(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(bv::sha256_hex(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256Hex)->Arg(256)->Arg(64 << 10);

static void BM_Base64RoundTrip(benchmark::State& state) {
  std::string data(static_cast<std::size_t>(state.range(0)), '\x7f');
  for (auto _ : state) benchmark::DoNotOptimize(bv::base64_decode(bv::base64_encode(data)));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64RoundTrip)->Arg(4096);

/*
 * Measures the time and throughput of verifying one signed update archive. Archive, key pair and
 * signature are made before the timed loop, so their cost is left out.
 */
#include <benchmark/benchmark.h>

#include "base/base64.hpp"
#include "own_minisign.hpp"
#include "updater/updater.hpp"

namespace {

using bv::updater::testing::bytes_of;
using bv::updater::testing::OwnKeyPair;

// A 100 MiB archive: one BLAKE2b-512 pass and the two Ed25519 checks.
void BM_VerifyUpdateSignature(benchmark::State& state) {
  // The benchmark argument is in MiB: 100 << 20 gives 104,857,600 bytes.
  const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
  std::string archive(size, '\0');
  for (std::size_t i = 0; i < size; ++i) archive[i] = static_cast<char>((i * 2654435761u) >> 13);
  const auto key = OwnKeyPair::generate({9, 8, 7, 6, 5, 4, 3, 2});
  // The version in this comment must equal the one passed to verification below.
  const std::string sig = bv::base64_encode(key.signature_file(bytes_of(archive), "version:1.4.0"));
  const std::string pub = bv::base64_encode(key.public_key_file());
  for (auto _ : state) {
    auto r = bv::updater::verify_update_signature(bytes_of(archive), sig, pub, "1.4.0");
    if (!r) state.SkipWithError(r.error().fmt().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_VerifyUpdateSignature)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

// One device signature as every relay handshake and sign-in poll pays for it:
// a fresh signer reads the key from the (unlocked) test keyring and signs.
// The signature alone is measured beside it.
#include <benchmark/benchmark.h>

#include "keychain/device_key.hpp"
#include "keychain/p256.hpp"
#include "test_keyring.hpp"

namespace {

using namespace bv::keychain;

const std::string kMessage = "device-code-3f9a1c2e7b5d4a60";

void BM_DeviceSign(benchmark::State& state) {
  testing::TestKeyring keyring;
  auto store = secret_service_store();
  if (!make_device_key_signer(store, KeyRecovery::Never)->public_key()) {
    state.SkipWithError("no device key");
    return;
  }
  for (auto _ : state) {
    auto signature = make_device_key_signer(store, KeyRecovery::Never)->sign(kMessage);
    if (!signature) {
      state.SkipWithError(signature.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(signature->data());
  }
}
BENCHMARK(BM_DeviceSign)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_P256SignOnly(benchmark::State& state) {
  std::string scalar(32, '\x11');
  for (auto _ : state) {
    auto signature = p256_sign({reinterpret_cast<const std::uint8_t*>(scalar.data()), scalar.size()}, kMessage);
    benchmark::DoNotOptimize(signature.data());
  }
}
BENCHMARK(BM_P256SignOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

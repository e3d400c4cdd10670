// One 20 ms round of the echo reference as the two cleaning threads run it:
// push a 48 kHz stereo loopback batch, drain it, align a 48 kHz mono
// microphone batch.
#include <benchmark/benchmark.h>

#include "live/echo_reference.hpp"

namespace bv::live {
namespace {

void BM_EchoReferenceRound(benchmark::State& state) {
  auto rate = std::make_shared<std::atomic<std::uint32_t>>(48000);
  auto channels = std::make_shared<std::atomic<std::uint16_t>>(2);
  ManualClock clock;
  EchoReference ref(rate, channels, clock);
  MicAlignQueue q;
  const std::vector<float> loop(1920, 0.1f), mic(960, 0.2f);
  std::vector<float> drained;
  for (auto _ : state) {
    ref.push(loop);
    ref.drain(drained);
    auto out = align_echo_reference(q, mic, 48000, 1, ref, clock.now());
    benchmark::DoNotOptimize(out.samples.data());
    clock.advance(std::chrono::milliseconds(20));
  }
}
BENCHMARK(BM_EchoReferenceRound)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bv::live

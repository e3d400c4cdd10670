#include <benchmark/benchmark.h>

#include <vector>

#include "audio-capture/jitter.hpp"
#include "audio-capture/ring_buffer.hpp"
#include "audio-capture/status.hpp"

namespace bv::audio_capture {
namespace {

// One 10 ms stereo block at 48 kHz through the whole data callback, drained
// every second block as the cleaning thread does.
void BM_DataCallbackAndDrain(benchmark::State& state) {
  const auto block_samples = static_cast<std::size_t>(state.range(0));
  RingBuffer ring(480000);
  JitterStats timing(10000);
  std::atomic<bool> seen{false};
  std::vector<float> block(block_samples, 0.25f);
  std::vector<float> out;
  out.reserve(block_samples * 4);
  std::size_t n = 0;
  for (auto _ : state) {
    capture_data_callback(timing, seen, ring, block);
    if (++n % 2 == 0) {
      out.clear();
      ring.drain_into(out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * block_samples));
}
BENCHMARK(BM_DataCallbackAndDrain)->Arg(960)->Arg(4096);

// A full ring: every block is counted and dropped.
void BM_WriteIntoFullRing(benchmark::State& state) {
  RingBuffer ring(960);
  std::vector<float> block(960, 0.5f);
  ring.write(block);
  for (auto _ : state) {
    ring.write(block);
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(ring.overflow_count());
}
BENCHMARK(BM_WriteIntoFullRing);

}  // namespace
}  // namespace bv::audio_capture

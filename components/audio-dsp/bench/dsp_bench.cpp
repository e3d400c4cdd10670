// Cost of the cleaning chain per 10 ms frame (target: at most 30 us per frame
// per source) and of the resampler per 480-sample chunk.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "audio-dsp/dsp_chain.hpp"
#include "audio-dsp/resample.hpp"

namespace bv::audio_dsp {
namespace {

// Ten seconds of amplitude-modulated noise, so the canceller and the
// suppressor see something that comes and goes like speech.
std::vector<float> signal(std::uint32_t rate, std::uint16_t channels, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 0.1f);
  std::vector<float> out(std::size_t(rate) * 10 * channels);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = double(i / channels) / rate;
    out[i] = dist(rng) * float(0.5 + 0.5 * std::sin(2 * M_PI * 1.3 * t));
  }
  return out;
}

void run_chain(benchmark::State& state, std::uint32_t rate, std::uint16_t channels, bool reference) {
  auto chain = DspChain::create(rate, channels);
  const auto far = signal(rate, channels, 1);
  auto mic = signal(rate, channels, 2);
  for (std::size_t i = 0; i < mic.size(); ++i) mic[i] = 0.3f * far[i] + 0.5f * mic[i];
  const std::size_t frame = rate / 100 * channels;
  std::size_t at = 0;
  for (auto _ : state) {
    if (at + frame > mic.size()) at = 0;
    if (reference) (void)chain->push_reference(std::span<const float>(far.data() + at, frame));
    auto out = chain->process(std::span<const float>(mic.data() + at, frame));
    benchmark::DoNotOptimize(out);
    at += frame;
  }
}

void BM_DspChainStereo48kWithReference(benchmark::State& state) { run_chain(state, 48000, 2, true); }
void BM_DspChainMono16k(benchmark::State& state) { run_chain(state, 16000, 1, false); }
void BM_DspChainMono44k1WithReference(benchmark::State& state) { run_chain(state, 44100, 1, true); }
// One iteration is one 10 ms frame: the time column is the cost per frame.
BENCHMARK(BM_DspChainStereo48kWithReference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DspChainMono16k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DspChainMono44k1WithReference)->Unit(benchmark::kMicrosecond);

void BM_ResampleChunk(benchmark::State& state) {
  const auto rate = std::uint32_t(state.range(0));
  auto r = SincResampler::create(rate, kOutputRate);
  const auto in = signal(rate, 1, 3);
  std::vector<float> out;
  out.reserve(4096);
  std::size_t at = 0;
  for (auto _ : state) {
    if (at + kResampleChunk > in.size()) at = 0;
    out.clear();
    (void)r->process(std::span<const float>(in.data() + at, kResampleChunk), out);
    benchmark::DoNotOptimize(out.data());
    at += kResampleChunk;
  }
}
BENCHMARK(BM_ResampleChunk)->Arg(48000)->Arg(44100)->Arg(8000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bv::audio_dsp

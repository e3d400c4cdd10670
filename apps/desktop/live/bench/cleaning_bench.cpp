// One cleaning tick per source at 48 kHz stereo with the echo reference:
// drain, meter, reference, chain, voice activity on the real Silero model,
// the gate and the pushes, over looping espeak-ng speech. One iteration is
// one 20 ms tick of audio; realtime_x is how many ticks fit in 20 ms.
#include <benchmark/benchmark.h>

#include "cleaning/cleaning_fixture.hpp"
#include "stub_session.hpp"

namespace bv::live::testing {
namespace {

constexpr std::uint32_t kRate = 48'000;
constexpr std::uint16_t kChannels = 2;
constexpr std::size_t kTickSamples = kRate / 50 * kChannels;

void BM_CleaningTick(benchmark::State& state) {
  const AudioSource measured = state.range(0) == 0 ? AudioSource::Mic : AudioSource::Loopback;
  CleaningBench bench(kRate, kChannels);
  bench.session = std::make_shared<Guarded<transcription::SessionPtr>>("live session",
                                                                          std::make_unique<StubSession>());
  bench.with_echo_reference();
  auto mic = bench.worker(AudioSource::Mic, false);
  auto loopback = bench.worker(AudioSource::Loopback, false);
  const auto talk = speech_between(0.3, spoken("tell me about the last project you shipped", kRate, kChannels), 0.3,
                                   kRate, kChannels);
  std::size_t at = 0;
  auto next_block = [&] {
    std::vector<float> block(kTickSamples);
    for (float& v : block) {
      v = talk[at];
      at = (at + 1) % talk.size();
    }
    return block;
  };
  // A second of warm-up builds the chains and fills the echo canceller.
  for (int i = 0; i < 50; ++i) {
    bench.clock.advance(kCleaningTick);
    bench.loopback.write(next_block());
    loopback->tick();
    bench.mic.write(next_block());
    mic->tick();
  }
  for (auto _ : state) {
    state.PauseTiming();
    bench.clock.advance(kCleaningTick);
    bench.loopback.write(next_block());
    bench.mic.write(next_block());
    // The loopback tick feeds the reference the microphone tick needs.
    if (measured == AudioSource::Mic) loopback->tick();
    state.ResumeTiming();
    if (measured == AudioSource::Mic) {
      mic->tick();
    } else {
      loopback->tick();
      state.PauseTiming();
      mic->tick();
      state.ResumeTiming();
    }
  }
  state.SetLabel(measured == AudioSource::Mic ? "mic, per 20 ms of audio" : "loopback, per 20 ms of audio");
  state.counters["realtime_x"] = benchmark::Counter(static_cast<double>(state.iterations()) * 0.020,
                                                    benchmark::Counter::kIsRate);
  state.counters["speech_s"] = static_cast<double>(bench.meters->speech_us.load()) / 1e6;
}

}  // namespace
}  // namespace bv::live::testing

BENCHMARK(bv::live::testing::BM_CleaningTick)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

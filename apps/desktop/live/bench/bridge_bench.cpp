// The front end's polls of a live session: the bridge's levels and
// statistics with their JSON, the sound check's figures of one second of
// 48 kHz stereo, and one credential hand-off through a slot.
#include <benchmark/benchmark.h>

#include <cmath>

#include "live/sound_probe.hpp"
#include "live/transcript_bridge.hpp"
#include "records/writer.hpp"

namespace bv::live {
namespace {

// A bridge whose meters look like a running two-source session.
void fill(TranscriptBridge& bridge, const Clock& clock) {
  auto m = std::make_shared<LiveMeters>();
  m->live_clock = clock.now();
  m->loopback_listening = true;
  for (SourceMeter* s : {&m->mic, &m->loopback}) {
    s->active = true;
    s->listening_since_us = 0;
    s->last_signal_us = 1000;
    s->level_dbfs = -23.0f;
  }
  m->frames = 1000;
  m->speech_us = 8'000'000;
  m->billed_us = 9'000'000;
  m->decoder_stats = std::make_shared<transcription::DecodeQueueStats>();
  **bridge.meters.lock() = m;
}

void BM_BridgeLevelsJson(benchmark::State& state) {
  TranscriptBridge bridge;
  fill(bridge, system_clock());
  for (auto _ : state) {
    auto json = records::to_json(*bridge.levels());
    benchmark::DoNotOptimize(json.data());
  }
}
BENCHMARK(BM_BridgeLevelsJson);

void BM_BridgeStatsJson(benchmark::State& state) {
  TranscriptBridge bridge;
  fill(bridge, system_clock());
  for (auto _ : state) {
    auto json = records::to_json(*bridge.stats());
    benchmark::DoNotOptimize(json.data());
  }
}
BENCHMARK(BM_BridgeStatsJson);

void BM_SoundProbeStatsOneSecond(benchmark::State& state) {
  std::vector<float> samples(96000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.5f * static_cast<float>(std::sin(0.0576 * i));
  for (auto _ : state) {
    auto stats = sound_probe_stats(samples);
    benchmark::DoNotOptimize(stats);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * samples.size()));
}
BENCHMARK(BM_SoundProbeStatsOneSecond)->Unit(benchmark::kMicrosecond);

void BM_SlotProvideThenWait(benchmark::State& state) {
  CloudCredentialSlot slot([] {});
  const CloudCredential credential{"wss://api.example/v1/listen?model=nova", "Token 0123456789abcdef"};
  for (auto _ : state) {
    slot.provide(credential);
    auto got = slot.wait();
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_SlotProvideThenWait);

}  // namespace
}  // namespace bv::live

// The per-tick helpers of the live road: each cleaning thread pushes its pre-roll
// every 20 ms, and the consumer filters every event and polls the tracker
// every 50 ms.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "transcription/endpoint_tracker.hpp"
#include "transcription/event_filter.hpp"
#include "transcription/pre_roll.hpp"

namespace bv::transcription {
namespace {

void BM_PreRollPushIntoFullWindow(benchmark::State& state) {
  PreRoll pre_roll(500'000);
  const std::vector<float> chunk(320, 0.1f);  // 20 ms
  std::int64_t at = 0;
  for (int i = 0; i < 30; ++i, at += 20'000) pre_roll.push(chunk, at);
  for (auto _ : state) {
    pre_roll.push(chunk, at);
    at += 20'000;
    benchmark::DoNotOptimize(pre_roll.total_samples());
  }
}
BENCHMARK(BM_PreRollPushIntoFullWindow);

void BM_EventFilterAdmit(benchmark::State& state) {
  EventFilter filter;
  TranscriptEvent event = TranscriptEvent::partial(AudioSource::Mic, 0, "what is the difference between");
  auto& partial = std::get<TranscriptEvent::Partial>(event.payload);
  for (auto _ : state) {
    partial.at_us += 50'000;
    benchmark::DoNotOptimize(filter.admit(event));
  }
}
BENCHMARK(BM_EventFilterAdmit);

// Two open turns past the semantic wait with mid-sentence texts: the text test
// runs for both and neither ends, the costliest poll that repeats.
void BM_EndpointTrackerPollTwoOpenTurns(benchmark::State& state) {
  EndpointTracker tracker;
  tracker.observe(TranscriptEvent::partial(AudioSource::Mic, 0, "so the reason we chose the"), 0);
  tracker.observe(TranscriptEvent::partial(AudioSource::Loopback, 0, "and how would you scale"), 0);
  for (auto _ : state) {
    auto reports = tracker.poll(500'000);
    benchmark::DoNotOptimize(reports.data());
  }
}
BENCHMARK(BM_EndpointTrackerPollTwoOpenTurns);

}  // namespace
}  // namespace bv::transcription

// The Gemini tier's per-chunk work: the activity detector's push of one
// 20 ms chunk, while quiet and while speaking, and building one audio
// message (PCM, base64 and JSON) from a 20 ms frame.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "transcription/gemini/activity_detector.hpp"
#include "transcription/gemini/gemini.hpp"

namespace bv::transcription::gemini {
namespace {

std::vector<float> chunk_at(float amplitude) {
  std::vector<float> chunk(ManualActivityDetector::kFrameSamples);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = amplitude * std::sin(0.05F * static_cast<float>(i));
  return chunk;
}

void BM_DetectorPushQuiet20ms(benchmark::State& state) {
  ManualActivityDetector detector;
  const std::vector<float> chunk = chunk_at(0.0F);
  for (auto _ : state) benchmark::DoNotOptimize(detector.push(chunk));
}
BENCHMARK(BM_DetectorPushQuiet20ms);

// Speech with a silent frame between loud ones, so the activity stays open
// and every push copies its frame into the utterance.
void BM_DetectorPushSpeech20ms(benchmark::State& state) {
  ManualActivityDetector detector;
  const std::vector<float> loud = chunk_at(0.3F);
  const std::vector<float> silent = chunk_at(0.0F);
  bool odd = false;
  for (auto _ : state) {
    benchmark::DoNotOptimize(detector.push(odd ? silent : loud));
    odd = !odd;
  }
}
BENCHMARK(BM_DetectorPushSpeech20ms);

void BM_GeminiAudioMessage20ms(benchmark::State& state) {
  const std::vector<float> chunk = chunk_at(0.3F);
  for (auto _ : state) benchmark::DoNotOptimize(audio_message(chunk));
}
BENCHMARK(BM_GeminiAudioMessage20ms);

}  // namespace
}  // namespace bv::transcription::gemini

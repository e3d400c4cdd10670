// The audio path of the OpenAI and Sarvam tiers for one 20 ms chunk:
// OpenAI's resampling to 24 kHz with its append message, and Sarvam's PCM,
// base64 and audio message.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "transcription/openai/openai.hpp"
#include "transcription/sarvam/sarvam.hpp"

namespace bv::transcription {
namespace {

std::vector<float> speech_chunk() {
  std::vector<float> chunk(320);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  return chunk;
}

void BM_OpenAiAppendMessage20ms(benchmark::State& state) {
  const std::vector<float> chunk = speech_chunk();
  openai::ResampleState carry;
  for (auto _ : state) benchmark::DoNotOptimize(openai::append_message(openai::openai_resample_24k(carry, chunk)));
}
BENCHMARK(BM_OpenAiAppendMessage20ms);

void BM_OpenAiResampleOnly20ms(benchmark::State& state) {
  const std::vector<float> chunk = speech_chunk();
  openai::ResampleState carry;
  for (auto _ : state) benchmark::DoNotOptimize(openai::openai_resample_24k(carry, chunk));
}
BENCHMARK(BM_OpenAiResampleOnly20ms);

void BM_SarvamAudioMessage20ms(benchmark::State& state) {
  const std::vector<float> chunk = speech_chunk();
  for (auto _ : state) benchmark::DoNotOptimize(sarvam::audio_message(sarvam::sarvam_encode_audio(chunk)));
}
BENCHMARK(BM_SarvamAudioMessage20ms);

}  // namespace
}  // namespace bv::transcription

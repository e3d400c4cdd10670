// The audio path of the cloud tiers: push_audio of one 20 ms chunk into a
// worker session whose worker keeps draining its queue, and building one
// audio message per tier from a 20 ms chunk (Deepgram's binary PCM;
// ElevenLabs' PCM, base64 and JSON).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "transcription/cloud_worker/wire.hpp"
#include "transcription/cloud_worker/worker_session.hpp"
#include "transcription/elevenlabs/elevenlabs.hpp"

namespace bv::transcription::cloud_worker {
namespace {

std::vector<float> speech_chunk() {
  std::vector<float> chunk(320);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  return chunk;
}

void BM_PushAudio20ms(benchmark::State& state) {
  WorkerBody drain = [](WorkerContext& context) {
    for (;;) {
      benchmark::DoNotOptimize(context.queue->pop_all());
      auto command = context.commands.recv_timeout(std::chrono::milliseconds(1));
      if (command || command.error() == RecvError::Disconnected) return;
    }
  };
  SessionConfig config;
  config.sources = {AudioSource::Mic};
  auto credentials =
      make_credential_source([]() -> std::expected<CloudCredential, std::string> { return CloudCredential{}; });
  WorkerSessionSetup setup;
  setup.body = drain;
  auto session = WorkerSession::start(config, credentials, std::move(setup));
  const std::vector<float> chunk = speech_chunk();
  std::int64_t at = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(session->push_audio(AudioSource::Mic, chunk, at));
    at += 20'000;
  }
  (void)finish_session(std::move(session));
}
BENCHMARK(BM_PushAudio20ms);

void BM_DeepgramAudioFrame20ms(benchmark::State& state) {
  const std::vector<float> chunk = speech_chunk();
  for (auto _ : state) benchmark::DoNotOptimize(pcm16_bytes(chunk));
}
BENCHMARK(BM_DeepgramAudioFrame20ms);

void BM_ElevenLabsAudioMessage20ms(benchmark::State& state) {
  const std::vector<float> chunk = speech_chunk();
  for (auto _ : state) {
    benchmark::DoNotOptimize(elevenlabs::audio_chunk_message(pcm16_bytes(chunk), elevenlabs::kSampleRateHz, false));
  }
}
BENCHMARK(BM_ElevenLabsAudioMessage20ms);

}  // namespace
}  // namespace bv::transcription::cloud_worker

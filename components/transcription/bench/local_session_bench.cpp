// The on-device session's hot paths, per 20 ms chunk of one source:
// - a budgeted push_audio while the worker is held (copy and queue, with the
//   trims a stalled decoder brings; target at most 2 µs);
// - the session's own work around the library's decode: dither, the result
//   read and the emission (target at most 20 µs), and the whole feed with the
//   tests' tiny model for comparison;
// - the real-time factor of one thread decoding speech, on the real model
//   folder given as --model-folder=<folder holding the model directory>, or
//   else on the generated model of the release's sizes (goal at most 0.04).
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "local_bench_support.hpp"
#include "transcription/local/session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace bv::transcription;
using namespace bv::transcription::local;
using namespace bv::transcription::local::bench;

constexpr std::size_t kChunk = 320;

// 16 kHz mono float samples of spoken words (espeak-ng, then sox).
std::vector<float> spoken(const std::string &words) {
  const fs::path dir = fs::temp_directory_path() / ("bv-local-session-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path wav = dir / "speech.wav";
  const fs::path raw = dir / "speech.f32";
  run_or_abort({"/usr/bin/espeak-ng", "-w", wav.string(), words});
  run_or_abort({"/usr/bin/sox", wav.string(), "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32", "-t", "raw",
                raw.string()});
  const std::string bytes = read_bytes(raw);
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  std::error_code ec;
  fs::remove_all(dir, ec);
  return samples;
}

const GeneratedModel &tiny_model() {
  static GeneratedModel model;
  return model;
}

// Holds every worker on the first item it takes until released.
struct Hold {
  std::mutex mutex;
  std::condition_variable cv;
  bool held = true;
  void release() {
    {
      std::lock_guard lock(mutex);
      held = false;
    }
    cv.notify_all();
  }
};

void BM_BudgetedPushAudio20msWorkerHeld(benchmark::State &state) {
  auto hold = std::make_shared<Hold>();
  LocalTranscriptionProvider provider = LocalTranscriptionProvider::with_queue_limit(
      LocalTranscriptionProvider(tiny_model().folder, std::make_shared<ModelCatalogue>(*tiny_model().catalogue),
                                 bv::system_clock()),
      std::chrono::seconds(10) + std::chrono::milliseconds(120), std::make_shared<DecodeQueueStats>());
  provider.set_queued(true);
  provider.set_worker_hook([hold](AudioSource) {
    std::unique_lock lock(hold->mutex);
    hold->cv.wait(lock, [&] { return !hold->held; });
  });
  auto session = provider.start_session(SessionConfig{{AudioSource::Mic}, {}, {}, {}});
  if (!session) {
    state.SkipWithError(session.error().message().c_str());
    return;
  }
  const std::vector<float> chunk(kChunk, 0.01f);
  std::int64_t at = 0;
  for (auto _ : state) {
    auto pushed = (*session)->push_audio(AudioSource::Mic, chunk, at);
    benchmark::DoNotOptimize(pushed);
    at += 20'000;
  }
  state.counters["dropped_s"] = static_cast<double>(provider.stats()->dropped_samples.load()) / 16000.0;
  hold->release();
  (void)finish_session(std::move(*session));
}
BENCHMARK(BM_BudgetedPushAudio20msWorkerHeld);

// A result as the library writes it, with `words` decoded words.
std::string result_json(int words) {
  std::string tokens, stamps, probs, text;
  for (int i = 0; i < words; ++i) {
    const std::string sep = i == 0 ? "" : ", ";
    text += (i == 0 ? "" : " ") + std::string("KUBERNETES");
    tokens += sep + "\" KUBER\", \"NE\", \"TES\"";
    stamps += sep + fmt::format("{:.2f}, {:.2f}, {:.2f}", i * 0.4, i * 0.4 + 0.1, i * 0.4 + 0.2);
    probs += sep + "-0.693144, -0.120000, -0.050000";
  }
  return fmt::format(
      R"({{ "text": "{}", "tokens": [{}], "timestamps": [{}], "ys_probs": [{}], "lm_probs": [], "context_scores": [], )"
      R"("segment": 3, "words": [], "num_trailing_blanks": 7, "start_time": 12.48, "is_final": false, "is_eof": false}})",
      text, tokens, stamps, probs);
}

// What feed does besides the library's calls: dither into the block, read
// the result's text, pick the emission and send the Partial.
void BM_SessionOwnWorkPer20msChunk(benchmark::State &state) {
  const std::string json = result_json(static_cast<int>(state.range(0)));
  const std::vector<float> chunk(kChunk, 0.01f);
  std::vector<float> dithered(kChunk);
  std::uint32_t dither = kDitherSeed;
  auto [tx, rx] = make_event_channel();
  std::int64_t at = 0;
  for (auto _ : state) {
    apply_dither(dither, chunk, dithered);
    benchmark::DoNotOptimize(dithered.data());
    std::optional<std::string> text = result_text(json);
    if (emission_for(text, false) == Emission::Partial) {
      (void)tx.send(TranscriptEvent::partial(AudioSource::Mic, at, std::move(*text)));
    }
    at += 20'000;
    auto event = rx.try_recv();
    benchmark::DoNotOptimize(event);
  }
  state.counters["json_bytes"] = static_cast<double>(json.size());
}
BENCHMARK(BM_SessionOwnWorkPer20msChunk)->Arg(1)->Arg(20);

// The whole feed of one 20 ms chunk through the library with the tiny model,
// over speech and silence in turn.
void BM_InlineFeed20msTinyModel(benchmark::State &state) {
  auto recognizer = LocalEngine::load(tiny_model().folder, *tiny_model().catalogue, bv::system_clock());
  if (!recognizer) {
    state.SkipWithError(recognizer.error().message().c_str());
    return;
  }
  std::vector<float> audio = spoken("hello");
  audio.resize(audio.size() + 64'000, 0.0f);
  auto [tx, rx] = make_event_channel();
  AudioSecondsCounter seconds;
  LocalStream stream(*recognizer, "");
  std::size_t at = 0;
  for (auto _ : state) {
    if (at + kChunk > audio.size()) at = 0;
    stream.feed(tx, seconds, AudioSource::Mic, std::span<const float>(audio).subspan(at, kChunk),
                static_cast<std::int64_t>(at));
    at += kChunk;
    while (rx.try_recv()) {
    }
  }
}
BENCHMARK(BM_InlineFeed20msTinyModel);

// One thread decodes about 30 s of speech with pauses, 20 ms at a time, in
// an inline session; the counter "rtf" is decoding time over audio time.
void BM_RealTimeFactorOneThread(benchmark::State &state) {
  ::setenv("BRISVANDER_DECODE_THREADS", "1", 1);
  std::vector<float> audio;
  const std::vector<float> sentence =
      spoken("The quick brown fox jumps over the lazy dog. Kubernetes clusters scale with the load.");
  while (audio.size() < 30 * 16000) {
    audio.insert(audio.end(), sentence.begin(), sentence.end());
    audio.resize(audio.size() + 16000, 0.0f);
  }
  LocalTranscriptionProvider provider(g_full->folder, std::make_shared<ModelCatalogue>(g_full->catalogue),
                                      bv::system_clock());
  auto session = provider.start_session(SessionConfig{{AudioSource::Mic}, {}, {}, {}});
  if (!session) {
    state.SkipWithError(session.error().message().c_str());
    return;
  }
  std::int64_t at = 0;
  std::size_t events = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < audio.size(); i += kChunk, at += 20'000) {
      (void)(*session)->push_audio(AudioSource::Mic,
                                   std::span<const float>(audio).subspan(i, std::min(kChunk, audio.size() - i)), at);
      while ((*session)->events().try_recv()) ++events;
    }
  }
  const double audio_seconds = static_cast<double>(audio.size()) / 16000.0;
  state.counters["rtf"] =
      benchmark::Counter(audio_seconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["real_model"] = g_real_folder ? 1 : 0;
  state.counters["events"] = static_cast<double>(events);
  (void)finish_session(std::move(*session));
}
BENCHMARK(BM_RealTimeFactorOneThread)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

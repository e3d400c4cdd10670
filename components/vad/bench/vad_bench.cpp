// Per-frame costs of voice activity: one model inference, one gate push, and
// the flatness test at its longest window. An allocation hook counts every
// heap allocation of the process (ours and the runtime's) while a timed loop
// runs.
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "inference/engine.hpp"
#include "inference/runtime.hpp"
#include "vad/model.hpp"

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {
std::atomic<bool> g_counting{false};
std::atomic<std::uint64_t> g_allocations{0};
inline void note() {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

// Every allocation of the process passes here, operator new included.
extern "C" {
void* malloc(std::size_t n) {
  note();
  return __libc_malloc(n);
}
void* calloc(std::size_t count, std::size_t n) {
  note();
  return __libc_calloc(count, n);
}
void* realloc(void* p, std::size_t n) {
  note();
  return __libc_realloc(p, n);
}
void* memalign(std::size_t alignment, std::size_t n) {
  note();
  return __libc_memalign(alignment, n);
}
void* aligned_alloc(std::size_t alignment, std::size_t n) {
  note();
  return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
  note();
  void* p = __libc_memalign(alignment, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void free(void* p) { __libc_free(p); }
}

namespace {

namespace fs = std::filesystem;
using bv::vad::kFrameSamples;

// Counts the allocations of the timed loop and reports them per iteration.
class AllocationCount {
 public:
  AllocationCount() {
    g_allocations = 0;
    g_counting = true;
  }
  void report(benchmark::State& state) {
    g_counting = false;
    state.counters["allocs_per_iter"] = benchmark::Counter(
        static_cast<double>(g_allocations.load()), benchmark::Counter::kAvgIterations);
  }
};

std::vector<float> speech_like(std::size_t frames, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> n(0.0F, 0.02F);
  std::vector<float> s(frames * kFrameSamples);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const float t = static_cast<float>(i) / 16'000.0F;
    const float envelope = 0.5F + 0.5F * std::sin(2.0F * std::numbers::pi_v<float> * 3.0F * t);
    s[i] = envelope * 0.3F * std::sin(2.0F * std::numbers::pi_v<float> * 180.0F * t) + n(rng);
  }
  return s;
}

bool engine_ready() {
  static const bool ready = [] {
    // In TMPDIR, like every other scratch folder of the tree's programs.
    std::string tmpl = (fs::temp_directory_path() / "bv-vad-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return false;
    bv::inference::LibraryDownload none;  // the resource copy must serve; nothing is fetched
    auto loaded = bv::inference::load_onnxruntime(
        fs::path(BV_BUILD_RESOURCE_DIR) / "onnxruntime" / "libonnxruntime.so", fs::path(tmpl) / "cache", none);
    std::error_code ec;
    fs::remove_all(tmpl, ec);
    return loaded.has_value();
  }();
  return ready;
}

void BM_SileroPredict(benchmark::State& state) {
  if (!engine_ready()) {
    state.SkipWithError("the inference engine did not load");
    return;
  }
  auto vad = bv::vad::SileroVad::load(BV_SILERO_MODEL);
  if (!vad) {
    state.SkipWithError(vad.error().text().c_str());
    return;
  }
  const std::vector<float> audio = speech_like(250, 1);
  const std::size_t frames = audio.size() / kFrameSamples;
  for (std::size_t f = 0; f < 20; ++f) (void)vad->predict(std::span(audio).subspan(f * kFrameSamples, kFrameSamples));
  std::size_t f = 0;
  AllocationCount count;
  for (auto _ : state) {
    auto p = vad->predict(std::span(audio).subspan(f * kFrameSamples, kFrameSamples));
    benchmark::DoNotOptimize(p);
    f = (f + 1) % frames;
  }
  count.report(state);
}
BENCHMARK(BM_SileroPredict)->Unit(benchmark::kMicrosecond);

// The runtime alone, side by side with predict: the same session settings,
// input values over fixed buffers and output values reused, so whatever it
// allocates per run is the runtime's own and predict's extra is ours.
void BM_RuntimeRunAlone(benchmark::State& state) {
  namespace ort = bv::inference::ort;
  if (!engine_ready()) {
    state.SkipWithError("the inference engine did not load");
    return;
  }
  const bv::inference::Runtime& rt = *bv::inference::engine_runtime();
  const ort::Api& api = rt.api;
  auto check = [&](ort::OrtStatus* s) {
    if (auto err = bv::inference::take_status(rt, s)) {
      state.SkipWithError(err->c_str());
      return false;
    }
    return true;
  };
  ort::OrtSessionOptions* options = nullptr;
  ort::OrtSession* session = nullptr;
  if (!check(api.CreateSessionOptions(&options))) return;
  bool ok = check(api.SetIntraOpNumThreads(options, 1)) && check(api.SetInterOpNumThreads(options, 1)) &&
            check(api.AddSessionConfigEntry(options, "session.intra_op.allow_spinning", "0")) &&
            check(api.AddSessionConfigEntry(options, "session.inter_op.allow_spinning", "0")) &&
            check(api.CreateSession(rt.env, BV_SILERO_MODEL, options, &session));
  api.ReleaseSessionOptions(options);
  if (!ok) return;
  std::vector<float> input(576, 0.0F), state_in(256, 0.0F);
  std::int64_t sr = 16'000;
  const std::int64_t input_shape[] = {1, 576}, state_shape[] = {2, 1, 128}, sr_shape[] = {1};
  ort::OrtValue* inputs[3] = {};
  ok = check(api.CreateTensorWithDataAsOrtValue(rt.cpu_memory, input.data(), input.size() * 4, input_shape, 2,
                                                ort::ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs[0])) &&
       check(api.CreateTensorWithDataAsOrtValue(rt.cpu_memory, state_in.data(), state_in.size() * 4, state_shape, 3,
                                                ort::ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs[1])) &&
       check(api.CreateTensorWithDataAsOrtValue(rt.cpu_memory, &sr, 8, sr_shape, 1,
                                                ort::ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &inputs[2]));
  const char* in_names[] = {"input", "state", "sr"};
  const char* out_names[] = {"output", "stateN"};
  ort::OrtValue* outputs[2] = {};
  const std::vector<float> audio = speech_like(250, 1);
  const std::size_t frames = audio.size() / kFrameSamples;
  auto run = [&](std::size_t f) {
    std::copy(audio.begin() + f * kFrameSamples, audio.begin() + (f + 1) * kFrameSamples, input.begin() + 64);
    return check(api.Run(session, nullptr, in_names, inputs, 3, out_names, 2, outputs));
  };
  for (std::size_t f = 0; ok && f < 20; ++f) ok = run(f);
  if (ok) {
    std::size_t f = 0;
    AllocationCount count;
    for (auto _ : state) {
      if (!run(f)) break;
      f = (f + 1) % frames;
    }
    count.report(state);
  }
  for (ort::OrtValue* v : inputs) {
    if (v != nullptr) api.ReleaseValue(v);
  }
  for (ort::OrtValue* v : outputs) {
    if (v != nullptr) api.ReleaseValue(v);
  }
  api.ReleaseSession(session);
}
BENCHMARK(BM_RuntimeRunAlone)->Unit(benchmark::kMicrosecond);

void BM_SegmentGatePush(benchmark::State& state) {
  bv::vad::SegmentGate gate(bv::vad::SegmentGateConfig{});
  const std::vector<float> audio = speech_like(64, 2);
  // Segments of 30 speech frames closed by 2 silent ones, so closing and
  // judging are part of the average.
  auto probability = [](std::size_t f) { return f % 32 < 30 ? 0.9F : 0.1F; };
  std::size_t f = 0;
  for (std::size_t i = 0; i < 64; ++i) gate.push(std::span(audio).subspan(i * kFrameSamples, kFrameSamples), probability(i));
  AllocationCount count;
  for (auto _ : state) {
    gate.push(std::span(audio).subspan((f % 64) * kFrameSamples, kFrameSamples), probability(f));
    ++f;
  }
  count.report(state);
  benchmark::DoNotOptimize(gate.frames_rejected());
}
BENCHMARK(BM_SegmentGatePush);

void BM_Flatness2048(benchmark::State& state) {
  bv::vad::FlatnessMeter meter;
  const std::vector<float> audio = speech_like(4, 3);
  benchmark::DoNotOptimize(meter.flatness(audio));
  AllocationCount count;
  for (auto _ : state) benchmark::DoNotOptimize(meter.flatness(audio));
  count.report(state);
}
BENCHMARK(BM_Flatness2048)->Unit(benchmark::kMicrosecond);

}  // namespace

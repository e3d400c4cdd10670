// Embedding 1,000 short sentences with the generated BERT-shaped model, and
// the cost of one run through our binding against a bare call of the table.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "inference/embedder.hpp"
#include "inference/runtime.hpp"

namespace bv::inference {
namespace {

using bench::setup;
namespace fs = std::filesystem;

std::vector<std::string> sentences() {
  const char* words[] = {"the", "quick", "brown", "fox", "hello", "world", "unwanted", "running", "cafe", "naive"};
  std::vector<std::string> out;
  for (int i = 0; i < 1000; ++i) {
    std::string s;
    const int n = 4 + i % 9;
    for (int w = 0; w < n; ++w) {
      if (w > 0) s += ' ';
      s += words[(i * 7 + w * 3) % 10];
    }
    s += i % 2 == 0 ? "." : "?";
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<Embedder> embedder() {
  if (!setup().ok) return std::nullopt;
  auto e = Embedder::load(setup().dir / "bert384.onnx", fs::path(BV_TEST_SOURCE_DIR) / "fixtures" / "vocab.txt");
  if (!e) return std::nullopt;
  return std::move(*e);
}

// 1,000 sentences, in batches of range(0) texts.
void BM_Embed1000Sentences(benchmark::State& state) {
  auto e = embedder();
  if (!e) {
    state.SkipWithError("engine or models unavailable");
    return;
  }
  const std::vector<std::string> all = sentences();
  std::vector<std::string_view> views(all.begin(), all.end());
  const auto batch = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    for (std::size_t at = 0; at < views.size(); at += batch) {
      const std::size_t n = std::min(batch, views.size() - at);
      auto v = e->embed_batch(std::span<const std::string_view>(views.data() + at, n));
      if (!v) state.SkipWithError(v.error().text().c_str());
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 1000);
}
BENCHMARK(BM_Embed1000Sentences)->Arg(1)->Arg(32)->Unit(benchmark::kMillisecond);

// The tokenizer alone over the same sentences.
void BM_Tokenize1000Sentences(benchmark::State& state) {
  auto e = embedder();
  if (!e) {
    state.SkipWithError("engine or models unavailable");
    return;
  }
  const std::vector<std::string> all = sentences();
  for (auto _ : state) {
    for (const std::string& s : all) benchmark::DoNotOptimize(e->tokenizer().encode(s));
  }
}
BENCHMARK(BM_Tokenize1000Sentences)->Unit(benchmark::kMillisecond);

// One run of the tiny model through Tensor and Session (inputs made, outputs read).
void BM_TinyRunThroughBinding(benchmark::State& state) {
  if (!setup().ok) {
    state.SkipWithError("engine or models unavailable");
    return;
  }
  auto session = Session::open(setup().dir / "tiny.onnx");
  if (!session) {
    state.SkipWithError(session.error().c_str());
    return;
  }
  const char* const outputs[] = {"y", "z"};
  for (auto _ : state) {
    auto x = Tensor::float32({1, 2, 3}, {1, 3});
    auto k = Tensor::int64({4}, {1});
    const Session::Input inputs[] = {{"x", &*x}, {"k", &*k}};
    auto out = session->run(inputs, outputs);
    benchmark::DoNotOptimize((*out)[0].floats());
  }
}
BENCHMARK(BM_TinyRunThroughBinding);

// The same run by bare calls of the table, values made once.
void BM_TinyRunBareTable(benchmark::State& state) {
  if (!setup().ok) {
    state.SkipWithError("engine or models unavailable");
    return;
  }
  const Runtime& rt = *engine_runtime();
  const ort::Api& api = rt.api;
  ort::OrtSessionOptions* options = nullptr;
  take_status(rt, api.CreateSessionOptions(&options));
  api.SetIntraOpNumThreads(options, 2);
  api.SetInterOpNumThreads(options, 1);
  api.AddSessionConfigEntry(options, "session.intra_op.allow_spinning", "0");
  api.AddSessionConfigEntry(options, "session.inter_op.allow_spinning", "0");
  ort::OrtSession* session = nullptr;
  const std::string model = (setup().dir / "tiny.onnx").string();
  if (take_status(rt, api.CreateSession(rt.env, model.c_str(), options, &session))) {
    state.SkipWithError("session");
    return;
  }
  float xs[3] = {1, 2, 3};
  std::int64_t ks[1] = {4};
  const std::int64_t xshape[2] = {1, 3};
  const std::int64_t kshape[1] = {1};
  ort::OrtValue* x = nullptr;
  ort::OrtValue* k = nullptr;
  api.CreateTensorWithDataAsOrtValue(rt.cpu_memory, xs, sizeof xs, xshape, 2, ort::ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
                                     &x);
  api.CreateTensorWithDataAsOrtValue(rt.cpu_memory, ks, sizeof ks, kshape, 1, ort::ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64,
                                     &k);
  const char* in_names[] = {"x", "k"};
  const ort::OrtValue* ins[] = {x, k};
  const char* out_names[] = {"y", "z"};
  for (auto _ : state) {
    ort::OrtValue* outs[2] = {nullptr, nullptr};
    take_status(rt, api.Run(session, nullptr, in_names, ins, 2, out_names, 2, outs));
    void* data = nullptr;
    api.GetTensorMutableData(outs[0], &data);
    benchmark::DoNotOptimize(data);
    api.ReleaseValue(outs[0]);
    api.ReleaseValue(outs[1]);
  }
  api.ReleaseValue(x);
  api.ReleaseValue(k);
  api.ReleaseSession(session);
  api.ReleaseSessionOptions(options);
}
BENCHMARK(BM_TinyRunBareTable);

}  // namespace
}  // namespace bv::inference

// The on-device recognizer's hot paths: handing out the cached recognizer and
// building the hotwords text of 100 key terms, then the first creation of a
// recognizer and the verification pass over the model's 190 MB (target:
// under 1 s). Those two run on a real model folder when one is given
//   bv_transcription_bench --model-folder=<folder holding the model directory>
// and otherwise on a generated model of the release's sizes and shapes,
// written once into the build tree.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "local_bench_support.hpp"
#include "transcription/local/catalogue.hpp"
#include "transcription/local/engine.hpp"

namespace {

namespace fs = std::filesystem;
using namespace bv::transcription;
using namespace bv::transcription::local;
using namespace bv::transcription::local::bench;

void BM_CachedRecognizerHandOut(benchmark::State &state) {
  static GeneratedModel model;
  auto first = LocalEngine::load(model.folder, *model.catalogue, bv::system_clock());
  if (!first) {
    state.SkipWithError(first.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = LocalEngine::load(model.folder, *model.catalogue, bv::system_clock());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CachedRecognizerHandOut);

void BM_HotwordsText100Terms(benchmark::State &state) {
  std::vector<KeyTerm> terms;
  for (int i = 0; i < 100; ++i) {
    terms.push_back({"term-" + std::to_string(i) + " node.js Zürich don't", 1.0f});
  }
  for (auto _ : state) {
    std::string text = local_hotwords_text(terms);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_HotwordsText100Terms);

void BM_FullModelFirstCreation(benchmark::State &state) {
  const ModelFiles files = g_full->catalogue.files_in(g_full->folder);
  RecognizerSettings s;
  s.encoder = files.encoder.string();
  s.decoder = files.decoder.string();
  s.joiner = files.joiner.string();
  s.tokens = files.tokens.string();
  for (auto _ : state) {
    auto r = create_recognizer(s);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}

void BM_FullModelVerificationPass(benchmark::State &state) {
  const ModelCatalogue &catalogue = g_full->catalogue;
  const fs::path manifest = catalogue.model_dir(g_full->folder) / kManifestName;
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    fs::remove(manifest, ec);  // every file is hashed again
    state.ResumeTiming();
    auto verified = catalogue.verify(g_full->folder);
    if (!verified) {
      state.SkipWithError(verified.error().message().c_str());
      return;
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<char *> rest;
  const std::string flag = "--model-folder=";
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.starts_with(flag)) {
      g_real_folder = a.substr(flag.size());
    } else {
      rest.push_back(argv[i]);
    }
  }
  std::optional<GeneratedModel> generated;
  if (g_real_folder) {
    g_full.emplace(FullModel{*g_real_folder, ModelCatalogue()});
  } else {
    generated.emplace(fs::path(BV_BENCH_FULL_MODEL_FOLDER), std::vector<std::string>{"--size=full"}, true);
    g_full.emplace(FullModel{generated->folder, *generated->catalogue});
  }
  const std::string kind = g_real_folder ? "Real" : "Generated";
  benchmark::RegisterBenchmark(("BM_" + kind + "ModelFirstCreation").c_str(), BM_FullModelFirstCreation)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
  benchmark::RegisterBenchmark(("BM_" + kind + "ModelVerificationPass").c_str(), BM_FullModelVerificationPass)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

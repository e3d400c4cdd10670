// The on-device recognizer's hot paths: handing out the cached recognizer and
// building the hotwords text of 100 key terms, then the first creation of a
// recognizer and the verification pass over the model's 190 MB (target:
// under 1 s). Those two run on a real model folder when one is given
//   bv_transcription_bench --model-folder=<folder holding the model directory>
// and otherwise on a generated model of the release's sizes and shapes,
// written once into the build tree.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "transcription/local/catalogue.hpp"
#include "transcription/local/engine.hpp"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using namespace bv::transcription;
using namespace bv::transcription::local;

std::optional<fs::path> g_real_folder;

std::string read_bytes(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the tests' model generator into dir; aborts when it fails, as no
// figure would mean anything without the model.
void generate_model(const fs::path &dir, std::vector<std::string> options) {
  const std::string script =
      (fs::path(__FILE__).parent_path().parent_path() / "tests" / "local" / "make_speech_model.py").string();
  std::vector<std::string> argv{"/usr/bin/python3", script, dir.string()};
  argv.insert(argv.end(), options.begin(), options.end());
  std::vector<char *> args;
  for (auto &a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  int status = 0;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0 || ::waitpid(pid, &status, 0) < 0 ||
      status != 0) {
    std::abort();
  }
}

// A generated model in a folder, with a catalogue pinned to its digests.
struct GeneratedModel {
  fs::path folder;
  bool keep = false;
  std::vector<std::string> digests;
  std::optional<ModelCatalogue> catalogue;

  // The tests' tiny model, in a temporary folder of its own.
  GeneratedModel()
      : GeneratedModel(fs::temp_directory_path() / ("bv-local-bench-" + std::to_string(::getpid())), {}, false) {}

  GeneratedModel(fs::path where, std::vector<std::string> options, bool keep_it)
      : folder(std::move(where)), keep(keep_it) {
    const fs::path dir = folder / kSpeechModelDirName;
    // A kept model is generated once; the stamp is written only after the
    // generator finished, so an interrupted run starts over.
    const fs::path stamp = folder / ".generated";
    if (!keep || !fs::exists(stamp)) {
      std::error_code ec;
      fs::remove_all(folder, ec);
      generate_model(dir, std::move(options));
      ModelCatalogue::ensure_bpe_vocab(dir / "tokens.txt", read_bytes(dir / "test.vocab"));
      std::ofstream(stamp) << "ok\n";
    }
    SpeechModelSource s;
    s.files.clear();
    digests.reserve(4);
    for (const SpeechModelFile &f : kSpeechModelFiles) {
      digests.push_back(bv::sha256_hex(read_bytes(dir / f.name)));
      s.files.push_back({f.name, digests.back(), f.size});
    }
    catalogue.emplace(std::move(s));
  }
  ~GeneratedModel() {
    if (keep) return;
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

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

// The folder and catalogue of the full-size benchmarks: the given real model
// with the built-in pins, or the generated one with its own.
struct FullModel {
  fs::path folder;
  ModelCatalogue catalogue;
};
std::optional<FullModel> g_full;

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

// The on-device recognizer's hot paths: handing out the cached recognizer and
// building the hotwords text of 100 key terms. Given a real model folder
//   bv_transcription_bench --model-folder=<folder holding the model directory>
// it also measures the first creation of a recognizer and the verification
// pass over the model's 190 MB (target: under 1 s).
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

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace bv::transcription;
using namespace bv::transcription::local;

std::optional<fs::path> g_real_folder;

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The tests' generated model in a folder of its own, with a catalogue over it.
struct TinyModel {
  fs::path folder;
  std::vector<std::string> digests;
  std::optional<ModelCatalogue> catalogue;

  TinyModel() {
    folder = fs::temp_directory_path() / ("bv-local-bench-" + std::to_string(::getpid()));
    const fs::path dir = folder / kSpeechModelDirName;
    const std::string script =
        (fs::path(__FILE__).parent_path().parent_path() / "tests" / "local" / "make_speech_model.py").string();
    std::vector<std::string> argv{"/usr/bin/python3", script, dir.string()};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    int status = 0;
    if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0 || ::waitpid(pid, &status, 0) < 0 ||
        status != 0) {
      std::abort();
    }
    ModelCatalogue::ensure_bpe_vocab(dir / "tokens.txt", read_bytes(dir / "test.vocab"));
    SpeechModelSource s;
    s.files.clear();
    digests.reserve(4);
    for (const SpeechModelFile& f : kSpeechModelFiles) {
      digests.push_back(bv::sha256_hex(read_bytes(dir / f.name)));
      s.files.push_back({f.name, digests.back(), f.size});
    }
    catalogue.emplace(std::move(s));
  }
  ~TinyModel() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

void BM_CachedRecognizerHandOut(benchmark::State& state) {
  static TinyModel model;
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

void BM_HotwordsText100Terms(benchmark::State& state) {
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

ModelFiles real_files() { return ModelCatalogue().files_in(*g_real_folder); }

void BM_RealModelFirstCreation(benchmark::State& state) {
  const ModelFiles files = real_files();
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

void BM_RealModelVerificationPass(benchmark::State& state) {
  const ModelCatalogue catalogue;
  const fs::path manifest = catalogue.model_dir(*g_real_folder) / kManifestName;
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    fs::remove(manifest, ec);  // every file is hashed again
    state.ResumeTiming();
    auto verified = catalogue.verify(*g_real_folder);
    if (!verified) {
      state.SkipWithError(verified.error().message().c_str());
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  const std::string flag = "--model-folder=";
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.starts_with(flag)) {
      g_real_folder = a.substr(flag.size());
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (g_real_folder) {
    benchmark::RegisterBenchmark("BM_RealModelFirstCreation", BM_RealModelFirstCreation)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    benchmark::RegisterBenchmark("BM_RealModelVerificationPass", BM_RealModelVerificationPass)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

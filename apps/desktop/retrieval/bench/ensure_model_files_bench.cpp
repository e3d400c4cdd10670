// ensure_model_files over a model whose files are present and valid: the pin
// check every model slot load pays (both files hashed whole).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cstring>
#include <random>

#include "base/sha256.hpp"
#include "retrieval/models.hpp"
#include "webview-shell/state.hpp"
#include "webview-shell/tasks.hpp"

namespace {

namespace fs = std::filesystem;
using namespace bv;
using namespace bv::retrieval;

std::vector<std::uint8_t> noise(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> out(n);
  std::mt19937_64 rng(seed);
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

struct PresentModel {
  fs::path root;
  webview_shell::StateRegistry state;
  webview_shell::TaskRuntime runtime;
  std::unique_ptr<ModelRegistry> registry;
  ModelSpec spec;

  PresentModel(std::size_t model_bytes, std::size_t second_bytes) {
    std::string tmpl = (fs::temp_directory_path() / "bv-models-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    ModelCatalogue catalogue = default_model_catalogue(egress::default_egress_hosts());
    spec = catalogue[0];
    const fs::path folder = root / "models" / spec.id;
    fs::create_directories(folder);
    const std::size_t sizes[2] = {model_bytes, second_bytes};
    const fs::path paths[2] = {folder / kModelFileName, folder / spec.files[1].local_name};
    for (int f = 0; f < 2; ++f) {
      auto bytes = noise(sizes[f], 7 + f);
      std::ofstream(paths[f], std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      spec.files[f].sha256 = sha256_hex(bytes);
      spec.files[f].size = bytes.size();
    }
    catalogue[0] = spec;
    registry = std::make_unique<ModelRegistry>(catalogue);
    auto services = std::make_shared<ModelServices>();
    services->catalogue = catalogue;
    services->registry = registry.get();
    services->clock = &system_clock();
    services->sleeper = &system_sleeper();
    state.manage(services);
    auto env = std::make_shared<AppEnvironment>();
    env->data_dir = root;
    state.manage(env);
    registry->mark_ready(ModelId::Embedder, false);
  }
  ~PresentModel() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void run(benchmark::State& st, std::size_t model_bytes, std::size_t second_bytes) {
  PresentModel present(model_bytes, second_bytes);
  AppHandle app(present.state, present.runtime);
  for (auto _ : st) {
    auto got = ensure_model_files(app, present.spec);
    if (!got) st.SkipWithError(got.error().c_str());
    benchmark::DoNotOptimize(got);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) *
                       static_cast<std::int64_t>(model_bytes + second_bytes));
}

// The floor: hashing both files once, nothing else.
void hash_only(benchmark::State& st, std::size_t model_bytes, std::size_t second_bytes) {
  PresentModel present(model_bytes, second_bytes);
  const fs::path folder = present.root / "models" / present.spec.id;
  for (auto _ : st) {
    bool ok = file_matches_pin(folder / kModelFileName, present.spec.files[0].sha256) &&
              file_matches_pin(folder / present.spec.files[1].local_name, present.spec.files[1].sha256);
    if (!ok) st.SkipWithError("pin check failed");
    benchmark::DoNotOptimize(ok);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) *
                       static_cast<std::int64_t>(model_bytes + second_bytes));
}

// The embedder's sizes (23 MB) and the answer checker's (220 MB).
void BM_EnsurePresentModel_23MB(benchmark::State& st) { run(st, 22'972'370, 231'508); }
void BM_EnsurePresentModel_220MB(benchmark::State& st) { run(st, 219'427'753, 231'508); }
void BM_HashBothFiles_23MB(benchmark::State& st) { hash_only(st, 22'972'370, 231'508); }
void BM_HashBothFiles_220MB(benchmark::State& st) { hash_only(st, 219'427'753, 231'508); }

BENCHMARK(BM_EnsurePresentModel_23MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HashBothFiles_23MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EnsurePresentModel_220MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_HashBothFiles_220MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

// The speech model state request the front end makes whenever it shows the
// on-device tier: the folder made sure of, four files looked up and the
// record updated under its lock; beside it the floor, the installed test
// alone, and a start that finds the model installed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "retrieval/speech_model.hpp"
#include "webview-shell/state.hpp"
#include "webview-shell/tasks.hpp"

namespace {

namespace fs = std::filesystem;
using namespace bv;
using namespace bv::retrieval;
namespace tl = bv::transcription::local;

struct InstalledSpeechModel {
  fs::path root;
  webview_shell::StateRegistry state;
  webview_shell::TaskRuntime runtime;
  std::shared_ptr<SpeechModelServices> services = std::make_shared<SpeechModelServices>();
  std::shared_ptr<SpeechModel> model = std::make_shared<SpeechModel>();

  explicit InstalledSpeechModel(bool installed) {
    std::string tmpl = (fs::temp_directory_path() / "bv-speech-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    const fs::path dir = folder() / tl::kSpeechModelDirName;
    fs::create_directories(dir);
    if (installed) {
      for (const tl::SpeechModelFile& f : tl::kSpeechModelFiles) std::ofstream(dir / f.name) << f.name;
    }
    services->catalogue = tl::ModelCatalogue(tl::SpeechModelSource{});
    state.manage(services);
    auto env = std::make_shared<AppEnvironment>();
    env->data_dir = root;
    state.manage(env);
  }
  ~InstalledSpeechModel() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path folder() const { return root / "models" / kSpeechModelFolderName; }
};

void BM_SpeechModelStatus(benchmark::State& st) {
  InstalledSpeechModel m(st.range(0) != 0);
  AppHandle app(m.state, m.runtime);
  for (auto _ : st) {
    SpeechModelStatus s = speech_model_status(app, *m.model);
    benchmark::DoNotOptimize(s);
  }
}

// The floor: the installed test on a known folder.
void BM_SpeechModelInstalledTest(benchmark::State& st) {
  InstalledSpeechModel m(st.range(0) != 0);
  const fs::path folder = m.folder();
  for (auto _ : st) {
    bool installed = m.services->catalogue.is_installed(folder);
    benchmark::DoNotOptimize(installed);
  }
}

void BM_SpeechModelStartWhenInstalled(benchmark::State& st) {
  InstalledSpeechModel m(true);
  AppHandle app(m.state, m.runtime);
  for (auto _ : st) {
    auto started = start_speech_model_download(app, m.model);
    if (!started || m.model->running().load()) st.SkipWithError("the start did something");
    benchmark::DoNotOptimize(started);
  }
}

BENCHMARK(BM_SpeechModelStatus)->ArgName("installed")->Arg(1)->Arg(0);
BENCHMARK(BM_SpeechModelInstalledTest)->ArgName("installed")->Arg(1)->Arg(0);
BENCHMARK(BM_SpeechModelStartWhenInstalled);

}  // namespace

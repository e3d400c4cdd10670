#pragma once
// The application the retrieval benchmarks run against: a private data
// folder, the model catalogue with the given models installed under pins of
// their own bytes (as a finished download leaves them), and the state
// registry and task runtime an AppHandle needs. The folder goes with it.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/sha256.hpp"
#include "retrieval/app_environment.hpp"
#include "retrieval/models.hpp"
#include "webview-shell/state.hpp"
#include "webview-shell/tasks.hpp"

namespace bv::retrieval::bench {

struct InstalledModel {
  ModelId id;
  std::filesystem::path network;
  std::filesystem::path second;  // vocabulary or tokenizer
};

class BenchApp {
 public:
  BenchApp(const char* stem, const std::vector<InstalledModel>& installed) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    root_ = tmpl;
    ModelCatalogue catalogue = default_model_catalogue(egress::default_egress_hosts());
    for (const auto& m : installed) {
      ModelSpec& spec = catalogue[static_cast<std::size_t>(m.id)];
      const std::filesystem::path dir = data_dir() / "models" / spec.id;
      std::filesystem::create_directories(dir);
      const std::filesystem::path sources[2] = {m.network, m.second};
      for (std::size_t f = 0; f < 2; ++f) {
        std::ifstream in(sources[f], std::ios::binary);
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (bytes.empty()) return;
        spec.files[f].sha256 = sha256_hex(bytes);
        spec.files[f].size = bytes.size();
        std::ofstream(dir / spec.files[f].local_name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      }
    }
    models_ = std::make_unique<ModelRegistry>(catalogue);
    auto services = std::make_shared<ModelServices>();
    services->catalogue = catalogue;
    services->registry = models_.get();
    // Loading a model reports progress on the services' clock even when
    // every file is in place, so the services need one.
    services->clock = &system_clock();
    services->sleeper = &system_sleeper();
    registry_.manage(services);
    auto env = std::make_shared<AppEnvironment>();
    env->data_dir = data_dir();
    registry_.manage(env);
    app_ = std::make_unique<AppHandle>(registry_, runtime_);
  }
  BenchApp(const BenchApp&) = delete;
  BenchApp& operator=(const BenchApp&) = delete;
  ~BenchApp() {
    app_.reset();
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }

  // False when the folder or a model file could not be made.
  bool ok() const { return app_ != nullptr; }
  const AppHandle& app() const { return *app_; }
  webview_shell::StateRegistry& registry() { return registry_; }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data_dir() const { return root_ / "data"; }

 private:
  std::filesystem::path root_;
  webview_shell::StateRegistry registry_;
  webview_shell::TaskRuntime runtime_;
  std::unique_ptr<ModelRegistry> models_;
  std::unique_ptr<AppHandle> app_;
};

}  // namespace bv::retrieval::bench

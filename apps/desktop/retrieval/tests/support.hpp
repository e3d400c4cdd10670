#pragma once
// A test application for the model routines: temporary data folder, a
// recording emitter, its own registry and catalogue of test-made files, and
// downloads through the real gate to the local HTTPS server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "test-support/temp_dir.hpp"
#include "test-support/threads.hpp"
#include "base/clock.hpp"
#include "base/sha256.hpp"
#include "egress/gate.hpp"
#include "retrieval/models.hpp"
#include "test_server.hpp"
#include "webview-shell/state.hpp"
#include "webview-shell/tasks.hpp"

namespace bv::retrieval::testing {

namespace fs = std::filesystem;
using egress::testing::test_server;
using namespace std::chrono_literals;

using TempDir = bv::testing::TempDir;

// A test's folder two levels below one of its own: the catalogue's model
// folders climb three levels above the models folder ("../../../packages"),
// and they must land inside what the test removes, not beside it in the
// shared temporary folder.
class DeepTempDir {
 public:
  DeepTempDir() : path_(top_.path() / "home" / "user") { fs::create_directories(path_); }
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& rel) const { return path_ / rel; }

 private:
  TempDir top_;
  fs::path path_;
};

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

inline void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                           static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Waits for a condition that another thread makes true; the limit only
// keeps a broken test from hanging.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Records every pause instead of sleeping.
struct RecordingSleeper final : Sleeper {
  std::mutex mutex;
  std::vector<std::chrono::nanoseconds> pauses;
  void sleep_for(std::chrono::nanoseconds d) override {
    std::lock_guard l(mutex);
    pauses.push_back(d);
  }
};

struct Event {
  std::string name;
  std::string json;
};

class ModelsTest : public ::testing::Test {
 protected:
  ModelsTest() : prefix_("t" + std::to_string(next_prefix()) + "-" + std::to_string(::getpid())) {
    options_ = test_server().options(probe_.ledger);
    options_.head_timeout = 1000ms;
    for (std::size_t i = 0; i < kModelCount; ++i) {
      for (std::size_t f = 0; f < 2; ++f) {
        // Distinct contents per model and file; sizes big enough for several reads.
        std::vector<std::uint8_t> b((f == 0 ? 60'000 : 9'000) + i * 101);
        for (std::size_t k = 0; k < b.size(); ++k) b[k] = static_cast<std::uint8_t>((k * (i + 3) + f * 7) % 251);
        content_[i][f] = std::move(b);
      }
    }
    const ModelCatalogue defaults = default_model_catalogue(egress::default_egress_hosts());
    for (std::size_t i = 0; i < kModelCount; ++i) {
      ModelSpec spec = defaults[i];
      spec.origin = server_url("models.test", "/files/" + prefix_ + "/hub/" + spec.id);
      for (std::size_t f = 0; f < 2; ++f) {
        spec.files[f].sha256 = sha256_hex(content_[i][f]);
        spec.files[f].size = content_[i][f].size();
      }
      catalogue_[i] = std::move(spec);
    }
    rebuild();
  }

  // A download still held ends with the test, and the test's folder goes only
  // once no download or check writes into it: one still running while the
  // folder was removed left part of it behind.
  ~ModelsTest() override {
    release_downloads();
    EXPECT_TRUE(eventually(
        [] { return bv::testing::live_threads_named({"model-prefetch", "model-need", "model-check"}) == 0; }, 120s))
        << "a model download or check still runs";
  }

  static int next_prefix() {
    static std::atomic<int> n{0};
    return ++n;
  }

  static std::string server_url(const std::string& host, const std::string& path) {
    return test_server().url(host, path);
  }

  // Mirror origins: the first on a.test, the second on b.test, both serving
  // what serve_on_mirror puts there.
  std::string mirror(int which) const {
    return server_url(which == 1 ? "a.test" : "b.test", "/files/" + prefix_ + "/m" + std::to_string(which));
  }

  // Makes the registry and services again from catalogue_ (call after changing it).
  void rebuild() {
    registry_ = std::make_unique<ModelRegistry>(catalogue_);
    auto services = std::make_shared<ModelServices>();
    services->catalogue = catalogue_;
    services->registry = registry_.get();
    services->download.origins = {mirror(1), mirror(2)};
    services->download.sleeper = &sleeper_;
    services->download.fetch = [this](const egress::FetchRequest& r, const egress::FetchProgress& p) {
      {
        std::lock_guard l(mutex_);
        requests_.push_back(r.url);
        request_records_.push_back(r);
      }
      if (before_fetch_) before_fetch_(r);
      return egress::egress_fetch(r, p, [] { return false; }, options_);
    };
    services->space.mounts = dir_ / "mounts";
    services->space.free_bytes = [this](const fs::path&) { return free_bytes_; };
    services->clock = &clock_;
    services->sleeper = &sleeper_;
    services_ = services;
    state_ = std::make_unique<webview_shell::StateRegistry>();
    state_->manage(services_);
    auto env = std::make_shared<AppEnvironment>();
    // The program's data folder is there from its start on (its claim makes it).
    env->data_dir = dir_ / "data";
    fs::create_directories(*env->data_dir);
    // A live session runs while the test says so.
    env->live_session_active = [this] { return live_session_.load(); };
    env->emit = [this](std::string_view name, std::string json) {
      std::lock_guard l(mutex_);
      events_.push_back({std::string(name), std::move(json)});
    };
    state_->manage(env);
    app_ = std::make_unique<AppHandle>(*state_, runtime_);
    registry_->set_progress_emitter(std::make_shared<const std::function<void(const ModelDownloadStatus&)>>(
        [this](const ModelDownloadStatus& s) {
          std::lock_guard l(mutex_);
          events_.push_back({"models:progress", records::to_json(s)});
          statuses_.push_back(s);
        }));
    registry_->set_needed_emitter(std::make_shared<const std::function<void(ModelId)>>([this](ModelId id) {
      std::lock_guard l(mutex_);
      events_.push_back({"models:needed", records::to_json(records::ModelsNeededPayload{id})});
    }));
    write_bytes(dir_ / "mounts", bytes_of("/dev/vda / ext4 rw 0 0\n"));
    manage_again();
  }
  // A fixture's own parts, managed again in each application rebuild() makes.
  virtual void manage_again() {}

  const ModelSpec& spec(ModelId id) const { return catalogue_[static_cast<std::size_t>(id)]; }
  const std::vector<std::uint8_t>& content(ModelId id, int file) const {
    return content_[static_cast<std::size_t>(id)][static_cast<std::size_t>(file)];
  }

  // Puts a file of a model on a mirror (1 or 2) under its pin.
  void serve_on_mirror(int which, ModelId id, int file) {
    const ModelFile& f = spec(id).files[static_cast<std::size_t>(file)];
    const std::string name = spec(id).origin.empty() ? f.remote_name : f.local_name;
    test_server().put_file(prefix_ + "/m" + std::to_string(which) + "/a/" + f.sha256 + "/" + name, content(id, file));
  }
  void serve_on_origin(ModelId id, int file) {
    const ModelFile& f = spec(id).files[static_cast<std::size_t>(file)];
    test_server().put_file(prefix_ + "/hub/" + spec(id).id + "/" + f.remote_name, content(id, file));
  }
  void serve_model(ModelId id) {
    serve_on_mirror(1, id, 0);
    serve_on_mirror(1, id, 1);
  }

  fs::path model_dir(ModelId id) const { return dir_ / "data" / "models" / spec(id).id; }

  // Every model download hangs, as on a hub that never answers, until
  // release_downloads (at the latest as the test ends).
  void hold_downloads() {
    before_fetch_ = [gate = held_](const egress::FetchRequest&) {
      std::unique_lock l(gate->mutex);
      gate->changed.wait(l, [&] { return gate->open; });
    };
  }
  void release_downloads() {
    std::lock_guard l(held_->mutex);
    held_->open = true;
    held_->changed.notify_all();
  }
  // The requests made for a model's files, at a mirror or its origin.
  std::size_t requests_for(ModelId id) {
    const ModelSpec& s = spec(id);
    const std::string origin = "/hub/" + s.id + "/";
    std::size_t n = 0;
    for (const std::string& url : requests())
      if (url.find(s.files[0].sha256) != std::string::npos || url.find(s.files[1].sha256) != std::string::npos ||
          url.find(origin) != std::string::npos)
        ++n;
    return n;
  }

  std::vector<std::string> requests() {
    std::lock_guard l(mutex_);
    return requests_;
  }
  std::vector<Event> events() {
    std::lock_guard l(mutex_);
    return events_;
  }
  std::vector<ModelDownloadStatus> statuses() {
    std::lock_guard l(mutex_);
    return statuses_;
  }
  void clear_records() {
    std::lock_guard l(mutex_);
    requests_.clear();
    request_records_.clear();
    events_.clear();
    statuses_.clear();
  }

  DeepTempDir dir_;
  std::string prefix_;
  egress::testing::LedgerProbe probe_;
  egress::GateOptions options_;
  ManualClock clock_;
  RecordingSleeper sleeper_;
  std::optional<std::uint64_t> free_bytes_ = 500'000'000'000ull;
  std::array<std::array<std::vector<std::uint8_t>, 2>, kModelCount> content_;
  ModelCatalogue catalogue_;
  std::unique_ptr<ModelRegistry> registry_;
  std::shared_ptr<ModelServices> services_;
  webview_shell::TaskRuntime runtime_;
  std::unique_ptr<webview_shell::StateRegistry> state_;
  std::unique_ptr<AppHandle> app_;
  std::function<void(const egress::FetchRequest&)> before_fetch_;
  struct DownloadGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
  };
  std::shared_ptr<DownloadGate> held_ = std::make_shared<DownloadGate>();

  std::mutex mutex_;
  std::atomic<bool> live_session_{false};
  std::vector<std::string> requests_;
  std::vector<egress::FetchRequest> request_records_;
  std::vector<Event> events_;
  std::vector<ModelDownloadStatus> statuses_;
};

}  // namespace bv::retrieval::testing

// The time from a saved file to its batch with the application's 2 s quiet
// period: the target is within the period plus one tick (2.5 s). And the
// same, with a 300 ms period, while a placing of watches is held (a drive
// that stopped answering) and 4,000 new directories wait for their watches:
// a tick judges each pending change against each tree still to be watched.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "folder-index/watch.hpp"
#include "watch_internal.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bv::folder_index::watch_folder;

void BM_SaveToBatchWith2sQuietPeriod(benchmark::State& state) {
  const fs::path root = fs::temp_directory_path() / "bv-folder-bench-watch";
  fs::remove_all(root);
  fs::create_directories(root);
  auto w = watch_folder(root, 2s);
  if (!w) {
    state.SkipWithError(w.error().message.c_str());
    return;
  }
  const fs::path file = root / "saved.txt";
  int round = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::ofstream(file) << "save " << ++round;
    bool seen = false;
    while (!seen) {
      auto b = w->receiver().recv_timeout(10s);
      if (!b) break;
      for (const auto& p : b->paths) seen = seen || p == file;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!seen) {
      state.SkipWithError("no batch within 10 s");
      break;
    }
    state.SetIterationTime(took.count());
  }
  fs::remove_all(root);
}
BENCHMARK(BM_SaveToBatchWith2sQuietPeriod)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);

// A placing held until the end of the benchmark.
struct Hold {
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false;
  bool open = false;
  void pass() {
    std::unique_lock lock(mutex);
    inside = true;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
  }
};

void BM_SaveToBatchWhileThousandsOfTreesWaitForAHeldPlacing(benchmark::State& state) {
  const fs::path root = fs::temp_directory_path() / "bv-folder-bench-watch-held";
  fs::remove_all(root);
  fs::create_directories(root);
  auto hold = std::make_shared<Hold>();
  bv::folder_index::detail::WatchTuning tuning;
  tuning.look_bound = std::chrono::minutes(10);
  tuning.before_place = [hold, root](const fs::path& dir) {
    if (dir == root / "held") hold->pass();
  };
  {
    auto w = bv::folder_index::detail::watch_folder_tuned(root, 300ms, tuning);
    if (!w) {
      state.SkipWithError(w.error().message.c_str());
      return;
    }
    fs::create_directory(root / "held");
    {
      std::unique_lock lock(hold->mutex);
      hold->changed.wait_for(lock, 60s, [&] { return hold->inside; });
    }
    for (int i = 0; i < 4'000; ++i) fs::create_directory(root / ("d" + std::to_string(i)));
    const fs::path file = root / "saved.txt";
    int round = 0;
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      std::ofstream(file) << "save " << ++round;
      bool seen = false;
      while (!seen) {
        auto b = w->receiver().recv_timeout(60s);
        if (!b) break;
        for (const auto& p : b->paths) seen = seen || p == file;
      }
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      if (!seen) {
        state.SkipWithError("no batch within 60 s");
        break;
      }
      state.SetIterationTime(took.count());
    }
    {
      std::lock_guard lock(hold->mutex);
      hold->open = true;
    }
    hold->changed.notify_all();
  }
  fs::remove_all(root);
}
BENCHMARK(BM_SaveToBatchWhileThousandsOfTreesWaitForAHeldPlacing)
    ->UseManualTime()
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond);

}  // namespace

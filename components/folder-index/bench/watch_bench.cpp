// The time from a saved file to its batch with the application's 2 s quiet
// period: the target is within the period plus one tick (2.5 s).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "folder-index/watch.hpp"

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

}  // namespace

// The window leak test as a memory benchmark: the program under the display
// with BRISVANDER_LEAK_TEST_CYCLES=20 and diagnostics on, no model loaded.
// The proportional set size of the main process (smaps_rollup) is read
// after start-up (as cycle 1 begins) and after each cycle (as the next one
// begins, or at the closing line); each "[WM-03]" line is what a heap trim
// released. Reported per cycle, with the least-squares growth per cycle over
// cycles 5 to 20. Run it under xvfb-run -a dbus-run-session.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <regex>

#include "../tests/samplers/program_run.hpp"
#include "../tests/temp_dir.hpp"

namespace bv::desktop {
namespace {

using namespace std::chrono_literals;
constexpr int kCycles = 20;

void BM_LeakTestResidentMemory(benchmark::State& state) {
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    state.SkipWithError("needs a display and a session bus (run under xvfb-run -a dbus-run-session)");
    return;
  }
  for (auto _ : state) {
    testing::TempDir home;
    testing::ProgramRun program(BV_BRISVANDER_BINARY, home.path(),
                                {"BRISVANDER_LEAK_TEST_CYCLES=" + std::to_string(kCycles), "BRISVANDER_DIAGNOSTICS=1"});
    if (!program) {
      state.SkipWithError("the program did not start");
      return;
    }
    const auto smaps = std::filesystem::path("/proc") / std::to_string(program.pid()) / "smaps_rollup";
    const std::regex cycle_start(R"(leak-test cycle ([0-9]+)/[0-9]+: closing)");
    const std::regex trim(R"(\[WM-03\] released ([0-9]+) MB)");
    std::vector<std::uint64_t> pss;  // [0] after start, [i] after cycle i
    std::vector<std::uint64_t> released;
    bool completed = false;
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    while (!completed && std::chrono::steady_clock::now() < deadline) {
      auto line = program.next_line(1s);
      if (!line) continue;
      std::smatch m;
      if (std::regex_search(*line, m, cycle_start) || line->starts_with("leak-test: completed")) {
        completed = line->starts_with("leak-test: completed");
        pss.push_back(testing::proc_kib(smaps, "Pss:").value_or(0));
      } else if (std::regex_search(*line, m, trim)) {
        released.push_back(std::stoull(m[1]));
      }
    }
    if (!completed || pss.size() != kCycles + 1) {
      state.SkipWithError("the leak test did not complete");
      return;
    }
    // Least-squares slope of the figures of cycles 5 to 20, KiB per cycle.
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (int c = 5; c <= kCycles; ++c) {
      n += 1, sx += c, sy += static_cast<double>(pss[c]), sxx += double(c) * c, sxy += double(c) * pss[c];
    }
    const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    std::printf("PSS of the main process, KiB: after start %llu\n", static_cast<unsigned long long>(pss[0]));
    for (int c = 1; c <= kCycles; ++c) {
      std::printf("  after cycle %2d: %llu (%+lld)\n", c, static_cast<unsigned long long>(pss[c]),
                  static_cast<long long>(pss[c]) - static_cast<long long>(pss[c - 1]));
      char key[24];
      std::snprintf(key, sizeof key, "pss_kib_c%02d", c);
      state.counters[key] = static_cast<double>(pss[c]);
    }
    std::printf("heap trims: %zu, released MB each:", released.size());
    for (auto r : released) std::printf(" %llu", static_cast<unsigned long long>(r));
    std::printf("\ngrowth over cycles 5 to 20: %.1f KiB per cycle; cycle 20 minus cycle 5: %lld KiB\n", slope,
                static_cast<long long>(pss[kCycles]) - static_cast<long long>(pss[5]));
    state.counters["pss_start_kib"] = static_cast<double>(pss[0]);
    state.counters["growth_5_20_kib_per_cycle"] = slope;
    state.counters["heap_trims"] = static_cast<double>(released.size());
  }
}

}  // namespace
}  // namespace bv::desktop

BENCHMARK(bv::desktop::BM_LeakTestResidentMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Round trips of small command calls from a page through the app scheme.
// Each iteration loads a page that makes 1,000 calls one after another, each
// waiting for the answer before the next. The page's own clock is too coarse
// (whole milliseconds), so a round trip is timed in the back end as the gap
// between the arrivals of two consecutive calls: answer out, page resumes,
// next request in. The counters give the median and 99th percentile.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "../tests/gui_support.hpp"
#include "webview-shell/shell.hpp"

namespace {

using namespace bv::webview_shell;

constexpr std::string_view kBenchPage = R"JS(
(async () => {
  const s = window.__bvShell;
  for (let i = 0; i < 20; i++) await s.invoke("warm", { i });
  for (let i = 0; i <= 1000; i++) await s.invoke("ping", { i, text: "small" });
  await s.invoke("done", {});
})();
)JS";

void BM_InvokeRoundTrip(benchmark::State& state) {
  testing::prepare_web_environment();
  static constexpr std::string_view kCommands[] = {"warm", "ping", "done"};
  ShellConfig config;
  config.scheme = "bvbench";
  config.assets = testing::script_pages({{"/bench.html", kBenchPage}});
  ManifestMap manifests = shell_manifests();
  manifests.emplace(std::string(kAppManifestKey), command_manifest(kCommands));
  config.authority = std::make_shared<PermissionAuthority>(std::move(manifests), ResolvedGrants{});
  auto made = Shell::create(std::move(config));
  if (!made) {
    state.SkipWithError(made.error().c_str());
    return;
  }
  auto& shell = **made;
  (void)shell.add_capability({"bench", "", true, {}, {"main"}, {}, {"allow-warm", "allow-ping", "allow-done"}});
  using Clock = std::chrono::steady_clock;
  std::vector<double> samples;
  std::optional<Clock::time_point> last;
  bool finished = false;
  shell.set_dispatcher([&](Invocation&& inv, Reply reply) {
    if (inv.command == "ping") {
      auto now = Clock::now();
      if (last) samples.push_back(std::chrono::duration<double, std::micro>(now - *last).count());
      last = now;
    } else if (inv.command == "done") {
      finished = true;
    } else if (inv.command != "warm") {
      return false;
    }
    reply.json(std::get<JsonBody>(inv.body).text);
    return true;
  });
  for (auto _ : state) {
    finished = false;
    last.reset();
    if (!shell.open_window({"main", "/bench.html", "", "bench", 300, 200, true})) {
      state.SkipWithError("window did not open");
      return;
    }
    if (!shell.run_until([&] { return finished; }, std::chrono::seconds(60))) {
      state.SkipWithError("page did not finish");
      return;
    }
    shell.close_window("main");
  }
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * static_cast<double>(samples.size())))];
  };
  state.counters["round_trips"] = static_cast<double>(samples.size());
  state.counters["median_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
}

BENCHMARK(BM_InvokeRoundTrip)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

// The inference engine's status and retry commands and the machine speed
// probe through the command table. The engine's ready flag lives for the
// process, so each engine case runs in a forked child with a task runtime of
// its own; the local TLS server is started before, in the parent.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include "command_calls.hpp"
#include "command_families.hpp"
#include "desktop/app.hpp"
#include "egress/gate.hpp"
#include "temp_dir.hpp"
#include "state/state_fixture.hpp"
#include "test_server.hpp"

namespace bv::desktop {
namespace {
namespace BV_UNITY_ID {

namespace fs = std::filesystem;
using egress::testing::test_server;
using namespace std::chrono_literals;
using testing::async_workers_free_while;
using testing::CommandCalls;

// Runs the scenario in a forked child; it passes when the child ends with no failed assertion.
void expect_in_child(const std::function<void()>& scenario) {
  (void)test_server();
  retrieval::testing::run_in_child(scenario);
}

// Pauses between download attempts are not waited out.
struct NoPause final : Sleeper {
  void sleep_for(std::chrono::nanoseconds) override {}
};

// The library downloaded from one origin through the real gate to the test server.
inference::LibraryDownload download_from(std::string origin) {
  static egress::testing::LedgerProbe probe;
  static NoPause no_pause;
  egress::GateOptions options = test_server().options(probe.ledger);
  options.connect_timeout = 20'000ms;
  inference::LibraryDownload d;
  d.origins = {std::move(origin)};
  d.sleeper = &no_pause;
  d.fetch = [options](const std::string& url) {
    egress::FetchRequest request;
    request.url = url;
    request.destination = "model-host";
    request.purpose = "On-device AI: the engine that runs the models";
    request.category = egress::EgressCategory::Model;
    return egress::egress_fetch_simple(request, options);
  };
  return d;
}

struct ChildApp {
  explicit ChildApp(inference::LibraryDownload download) {
    // The program's data folder is there from its start on (its claim makes it).
    std::filesystem::create_directories(dir / "data");
    state.manage(std::make_shared<LocalAiEngine>(
        LocalAiEngine::for_folders(dir / "data", std::nullopt, std::move(download))));
  }
  testing::TempDir dir;
  webview_shell::StateRegistry state;
  webview_shell::TaskRuntime runtime;
  dispatch::AppHandle app{state, runtime};
  CommandCalls calls;
};


TEST(EngineCommands, RetryLoadsOnceTheLibraryIsServedAndStatusFollows) {
  expect_in_child([] {
    const std::string prefix = "engine-cmd-" + std::to_string(::getpid());
    ChildApp child(download_from(test_server().url("a.test", "/files/" + prefix)));
    EXPECT_EQ(child.calls.call(child.app, "local_ai_engine_status"), R"({"ready":false})");
    EXPECT_EQ(child.calls.call(child.app, "local_ai_engine_retry"), R"({"ready":false})");
    EXPECT_EQ(child.calls.call(child.app, "local_ai_engine_status"), R"({"ready":false})");
    const auto library = testing::read_text(fs::path(BV_BUILD_RESOURCE_DIR) / "onnxruntime" / "libonnxruntime.so");
    test_server().put_file(prefix + "/a/" + std::string(inference::kOnnxRuntimePin) + "/libonnxruntime.so",
                           std::vector<std::uint8_t>(library.begin(), library.end()));
    EXPECT_EQ(child.calls.call(child.app, "local_ai_engine_retry"), R"({"ready":true})");
    EXPECT_EQ(child.calls.call(child.app, "local_ai_engine_status"), R"({"ready":true})");
  });
}

TEST(EngineCommands, StalledRetriesLeaveTheAsyncWorkersAndTheEventLoopFree) {
  expect_in_child([] {
    const std::string silent = "https://127.0.0.1:" + std::to_string(test_server().silent_port());
    // Left to the child's exit: its runtime would wait for the stalled retries.
    ChildApp& child = *new ChildApp(download_from(silent));
    // More stalled retries than the runtime has async workers.
    std::vector<std::future<std::string>> retries;
    for (int i = 0; i < 6; ++i) retries.push_back(child.calls.start(child.app, "local_ai_engine_retry"));
    EXPECT_TRUE(async_workers_free_while(child.runtime, retries));
    EXPECT_EQ(child.calls.call(child.app, "local_ai_engine_status"), R"({"ready":false})");
    for (auto& r : retries) EXPECT_TRUE(r.wait_for(0s) != std::future_status::ready);
  });
}

TEST(EngineCommands, WithoutTheEngineTheRetryNamesIt) {
  webview_shell::StateRegistry state;
  webview_shell::TaskRuntime runtime;
  CommandCalls calls;
  EXPECT_EQ(calls.call({state, runtime}, "local_ai_engine_retry"),
            testing::error_of(dispatch::missing_state_text("engine", "local_ai_engine_retry",
                                                           webview_shell::type_name<LocalAiEngine>())));
}

TEST(CapabilityProbe, AnswersTheMachinesTierWithoutHoldingTheAsyncWorkers) {
  webview_shell::StateRegistry state;
  webview_shell::TaskRuntime runtime;
  dispatch::AppHandle app{state, runtime};
  CommandCalls calls;
  std::vector<std::future<std::string>> probes;
  for (int i = 0; i < 5; ++i) probes.push_back(calls.start(app, "capability_probe"));
  EXPECT_TRUE(async_workers_free_while(runtime, probes));
  for (auto& p : probes) {
    const auto tier = nlohmann::json::parse(CommandCalls::wait(p));
    EXPECT_GE(tier["logical_cores"].get<int>(), 1);
    EXPECT_GT(tier["total_memory_mb"].get<std::uint64_t>(), 0u);
    const std::string name = tier["tier"];
    EXPECT_TRUE(name == "S" || name == "M" || name == "L" || name == "XL") << name;
    EXPECT_EQ(tier["strategy_implemented"].get<bool>(), name != "XL");
    if (tier["low_ram_mode"].get<bool>()) {
      EXPECT_TRUE(name == "S" || name == "M") << name;
    }
  }
}

TEST(CapabilityProbe, TierBuiltFromTheProbesOwnFigures) {
  struct Case {
    std::chrono::nanoseconds p95;
    std::uint64_t total_bytes;
    bool low;
    const char* want;
  };
  const Case cases[] = {
      // Whole milliseconds, the remainder dropped; the probe's tier stands
      // as it is, not recomputed from the rounded figure (50.5 ms is "M").
      {1'999'900'000ns, 8'589'934'592, false,
       R"({"logical_cores":6,"measured_p95_ms":1999,"tier":"XL","strategy_implemented":false,"low_ram_mode":false,"total_memory_mb":8192})"},
      {50'500'000ns, 1'048'575, true,
       R"({"logical_cores":6,"measured_p95_ms":50,"tier":"M","strategy_implemented":true,"low_ram_mode":true,"total_memory_mb":0})"},
      {999'999ns, 1'048'576, false,
       R"({"logical_cores":6,"measured_p95_ms":0,"tier":"S","strategy_implemented":true,"low_ram_mode":false,"total_memory_mb":1})"},
      {80'000'000ns, 17'179'869'184, false,
       R"({"logical_cores":6,"measured_p95_ms":80,"tier":"L","strategy_implemented":true,"low_ram_mode":false,"total_memory_mb":16384})"},
  };
  for (const auto& c : cases) {
    local_retrieval::SpeedProbe probe;
    probe.p95 = c.p95;
    probe.memory.total_bytes = c.total_bytes;
    probe.memory.low_memory = c.low;
    probe.logical_cores = 6;
    probe.tier = local_retrieval::speed_tier(c.p95, c.low);
    probe.strategy_implemented = probe.tier != 3;
    EXPECT_EQ(records::to_json(detail::machine_tier_of(probe)), c.want);
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop

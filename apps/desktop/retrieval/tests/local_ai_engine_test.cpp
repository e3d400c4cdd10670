// The inference library at start-up and through the retry and status
// bodies. The ready flag lives for the process, so each case runs in a
// forked child of its own; the server is started before, in the parent.
#include <cstdio>
#include <fstream>
#include <iterator>

#include "inference/engine.hpp"
#include "inference/runtime.hpp"
#include "retrieval/local_ai_engine.hpp"
#include "support.hpp"

namespace bv::retrieval {
namespace {
namespace BV_UNITY_ID {

using namespace testing;

const fs::path kResourceDir = fs::path(BV_BUILD_RESOURCE_DIR);

struct Probe {
  std::atomic<int> requests{0};
  egress::testing::LedgerProbe ledger;
  RecordingSleeper sleeper;
};

// A download of the library from one mirror origin through the real gate.
inference::LibraryDownload library_download(Probe& probe, std::string origin,
                                            std::chrono::milliseconds connect_timeout = 20'000ms) {
  egress::GateOptions options = test_server().options(probe.ledger.ledger);
  options.connect_timeout = connect_timeout;
  inference::LibraryDownload d;
  d.origins = {std::move(origin)};
  d.sleeper = &probe.sleeper;
  d.fetch = [&probe, options](const std::string& url) {
    ++probe.requests;
    egress::FetchRequest request;
    request.url = url;
    request.destination = "model-host";
    request.purpose = "On-device AI: the engine that runs the models";
    request.category = egress::EgressCategory::Model;
    return egress::egress_fetch_simple(request, options);
  };
  return d;
}

#define CHECK_OR_EXIT(cond)                                 \
  do {                                                      \
    if (!(cond)) {                                          \
      std::fprintf(stderr, "failed: %s\n", #cond);          \
      std::_Exit(1);                                        \
    }                                                       \
  } while (0)

// Runs the scenario in a forked child; it passes when the child gets to the end.
void (*g_scenario)() = nullptr;
void expect_in_child(void (*scenario)()) {
  g_scenario = scenario;
  const bv::testing::ChildTempDir child_tmp;
  EXPECT_EXIT(
      {
        child_tmp.enter();
        g_scenario();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

std::shared_ptr<const inference::LocalAiEngine> engine_in(const TempDir& dir,
                                                          const std::optional<fs::path>& resource_dir,
                                                          inference::LibraryDownload download) {
  // The program's data folder is there from its start on (its claim makes it).
  fs::create_directories(dir / "data");
  return std::make_shared<const inference::LocalAiEngine>(
      inference::LocalAiEngine::for_folders(dir / "data", resource_dir, std::move(download)));
}

// A private cached copy of the runtime, as a download leaves it; its path.
fs::path cache_runtime_copy(const TempDir& dir, const inference::LocalAiEngine& engine,
                            const std::vector<std::uint8_t>& library) {
  const fs::path cached = engine.cache_dir / std::string(inference::kOnnxRuntimeFileName);
  fs::create_directories(engine.cache_dir);
  for (fs::path p = engine.cache_dir; p != dir.path(); p = p.parent_path()) ::chmod(p.c_str(), 0700);
  write_bytes(cached, library);
  ::chmod(cached.c_str(), 0600);
  return cached;
}

// Whether the runtime library is mapped into this process.
bool runtime_mapped() {
  std::ifstream maps("/proc/self/maps");
  const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  return text.find(std::string(inference::kOnnxRuntimeFileName)) != std::string::npos;
}

class LocalAiEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "fast");
    (void)test_server();
  }
};

TEST_F(LocalAiEngineTest, ValidResourceCopyLoadsAtStartWithoutARequest) {
  expect_in_child([] {
    ::setenv("ORT_DISABLE_TELEMETRY", "0", 1);
    TempDir dir;
    Probe probe;
    auto engine = engine_in(dir, kResourceDir, library_download(probe, test_server().url("a.test", "/status/404")));
    CHECK_OR_EXIT(!local_ai_engine_status().ready);
    CHECK_OR_EXIT(start_local_ai_engine(engine));
    CHECK_OR_EXIT(local_ai_engine_status().ready);
    CHECK_OR_EXIT(probe.requests == 0);
    CHECK_OR_EXIT(!fs::exists(dir / "data" / "onnxruntime" / "1.22.0" / "libonnxruntime.so"));
    CHECK_OR_EXIT(std::string(std::getenv("ORT_DISABLE_TELEMETRY")) == "1");
    CHECK_OR_EXIT(local_ai_engine_retry(*engine).ready);
  });
}

TEST_F(LocalAiEngineTest, RetryAfterAFailedLoadSucceedsOnceTheMirrorServesTheLibrary) {
  expect_in_child([] {
    TempDir dir;
    Probe probe;
    const std::string prefix = "engine-" + std::to_string(::getpid());
    auto engine = engine_in(dir, std::nullopt, library_download(probe, test_server().url("a.test", "/files/" + prefix)));
    CHECK_OR_EXIT(!local_ai_engine_retry(*engine).ready);
    CHECK_OR_EXIT(probe.requests == 1);  // a refusal moves on at once
    CHECK_OR_EXIT(!local_ai_engine_status().ready);
    test_server().put_file(prefix + "/a/" + std::string(inference::kOnnxRuntimePin) + "/libonnxruntime.so",
                           read_bytes(kResourceDir / "onnxruntime" / "libonnxruntime.so"));
    CHECK_OR_EXIT(local_ai_engine_retry(*engine).ready);
    CHECK_OR_EXIT(local_ai_engine_status().ready);
    CHECK_OR_EXIT(fs::exists(engine->cache_dir / "libonnxruntime.so"));
  });
}

TEST_F(LocalAiEngineTest, StartDoesNotWaitForAMirrorThatNeverAnswers) {
  expect_in_child([] {
    TempDir dir;
    Probe probe;
    const std::string silent = "https://127.0.0.1:" + std::to_string(test_server().silent_port());
    auto engine = engine_in(dir, dir / "no-resources", library_download(probe, silent));
    CHECK_OR_EXIT(!start_local_ai_engine(engine));
    // The download runs on its own thread and hangs there.
    CHECK_OR_EXIT(eventually([&] { return probe.requests == 1; }));
    CHECK_OR_EXIT(!local_ai_engine_status().ready);
  });
}

// The runtime maps some 15 MiB that nothing needs while the program rests:
// a good copy answers ready at start and is mapped at the first model's use.
TEST_F(LocalAiEngineTest, AGoodCopyAnswersReadyAtStartAndIsMappedOnlyWhenAModelFirstNeedsIt) {
  expect_in_child([] {
    TempDir dir;
    Probe probe;
    auto engine = engine_in(dir, kResourceDir, library_download(probe, test_server().url("a.test", "/status/404")));
    CHECK_OR_EXIT(start_local_ai_engine(engine));
    CHECK_OR_EXIT(local_ai_engine_status().ready);
    CHECK_OR_EXIT(!runtime_mapped());
    CHECK_OR_EXIT(!inference::loaded_onnxruntime_library());
    CHECK_OR_EXIT(inference::require_local_ai_engine());
    CHECK_OR_EXIT(runtime_mapped());
    CHECK_OR_EXIT(inference::loaded_onnxruntime_library() == engine->resource_library);
    CHECK_OR_EXIT(local_ai_engine_status().ready);
    CHECK_OR_EXIT(probe.requests == 0);
  });
}

// What was checked at start is checked again from the descriptor the loader
// maps: a cached copy changed since answers not ready at its first use, and
// the retry looks again from the start.
TEST_F(LocalAiEngineTest, ACopyChangedAfterStartIsRefusedAtItsFirstUseAndTheStatusFollows) {
  expect_in_child([] {
    TempDir dir;
    Probe probe;
    const std::string prefix = "changed-" + std::to_string(::getpid());
    auto engine =
        engine_in(dir, std::nullopt, library_download(probe, test_server().url("a.test", "/files/" + prefix)));
    const auto library = read_bytes(kResourceDir / "onnxruntime" / "libonnxruntime.so");
    const fs::path cached = cache_runtime_copy(dir, *engine, library);
    CHECK_OR_EXIT(start_local_ai_engine(engine));
    CHECK_OR_EXIT(local_ai_engine_status().ready);
    std::ofstream(cached, std::ios::app) << "x";
    CHECK_OR_EXIT(!inference::require_local_ai_engine());
    CHECK_OR_EXIT(inference::engine_runtime() == nullptr);
    CHECK_OR_EXIT(!runtime_mapped());
    CHECK_OR_EXIT(!local_ai_engine_status().ready);
    test_server().put_file(prefix + "/a/" + std::string(inference::kOnnxRuntimePin) + "/libonnxruntime.so", library);
    CHECK_OR_EXIT(local_ai_engine_retry(*engine).ready);
    CHECK_OR_EXIT(runtime_mapped());
  });
}

// An engine with no resource folder and no download to fall back on,
// started on a private cached copy of the shipped runtime.
struct StartedOnACachedCopy {
  TempDir dir;
  Probe probe;
  std::shared_ptr<const inference::LocalAiEngine> engine =
      engine_in(dir, std::nullopt, library_download(probe, test_server().url("a.test", "/status/404")));
  fs::path cached = cache_runtime_copy(dir, *engine, read_bytes(kResourceDir / "onnxruntime" / "libonnxruntime.so"));
  bool started = start_local_ai_engine(engine);
};

// The held copy's mode is checked again when it loads: one made writable by
// others since start could be changed after its hash, and is refused.
TEST_F(LocalAiEngineTest, ACopyMadeWritableByOthersAfterStartIsRefusedAtItsFirstUse) {
  expect_in_child([] {
    StartedOnACachedCopy copy;
    auto& [dir, probe, engine, cached, started] = copy;
    CHECK_OR_EXIT(started);
    CHECK_OR_EXIT(local_ai_engine_status().ready);
    ::chmod(cached.c_str(), 0660);
    CHECK_OR_EXIT(!inference::require_local_ai_engine());
    CHECK_OR_EXIT(!runtime_mapped());
    CHECK_OR_EXIT(!local_ai_engine_status().ready);
  });
}

// The copy checked at start is the one that loads: replacing it on disk
// before the first model's use (a package upgrade renames a new file over
// it) leaves the held file as it was, and the engine stays ready.
TEST_F(LocalAiEngineTest, ACopyReplacedOnDiskAfterStartStillLoadsTheFileThatWasChecked) {
  expect_in_child([] {
    StartedOnACachedCopy copy;
    auto& [dir, probe, engine, cached, started] = copy;
    CHECK_OR_EXIT(started);
    const fs::path other = engine->cache_dir / "new-copy";
    write_bytes(other, bytes_of("other bytes"));
    ::chmod(other.c_str(), 0600);
    fs::rename(other, cached);
    CHECK_OR_EXIT(inference::require_local_ai_engine());
    CHECK_OR_EXIT(runtime_mapped());
    CHECK_OR_EXIT(local_ai_engine_status().ready);
    CHECK_OR_EXIT(probe.requests == 0);
  });
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::retrieval

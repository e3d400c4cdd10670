#pragma once
// The live session's commands through the application's command table, over
// the retrieval tests' application (a temporary data folder whose events are
// recorded as the page would receive them), with the sound check, the capture
// and the bridge registered as setup registers them. The capture and the
// sound check open their devices through a host of their own on the
// audio-capture tests' private PulseAudio daemon (a null sink and a pipe
// source as defaults), which a test starts when it needs sound.
//
// Sessions that get as far as their threads need the inference engine, whose
// state lives for the process: they run in a forked child with a task
// runtime of its own (the parent's workers do not exist there).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio-capture/tests/capture_waits.hpp"
#include "audio-capture/tests/pulse_daemon.hpp"
#include "base/testing/scoped_env.hpp"
#include "command_calls.hpp"
#include "desktop/app.hpp"
#include "live/live_start.hpp"
#include "records/json.hpp"
#include "state/state_fixture.hpp"

namespace bv::desktop::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using retrieval::testing::eventually;
using retrieval::testing::run_in_child;

inline const fs::path kSileroModel = fs::path(BV_NPM_DIR) / "@ricky0123" / "vad-web" / "dist" / "silero_vad_v5.onnx";

// The private daemon and the host the capture reaches it through; the
// environment points new clients at the daemon before the host is made.
struct PulseFixture {
  audio_capture::testing::PulseDaemon daemon;
  bv::testing::ScopedEnv server{"PULSE_SERVER", daemon.server().c_str()};
  bv::testing::ScopedEnv runtime{"PULSE_RUNTIME_PATH", (daemon.dir() / "state").c_str()};
  bv::testing::ScopedEnv xdg{"XDG_RUNTIME_DIR", (daemon.dir() / "state").c_str()};
  audio_capture::HostCell cell{[] { return audio_device::default_host(); }};
  audio_capture::testing::TickCounter ticks;
  audio_capture::CaptureEnv env{&system_clock(), &ticks, &cell};
};

class LiveSessionCommands : public retrieval::testing::RetrievalStateTest {
 protected:
  LiveSessionCommands() {
    auto& registry = *ModelsTest::state_;
    registry.manage(RetrievalStateTest::state_);
    registry.manage(probe_);
    registry.manage(capture_);
    registry.manage(bridge_);
  }
  // The registry keeps the owners past this fixture's members, and their
  // ended workers are joined off the caller's thread: they end here, while
  // the daemon's host and tick counter they use are still there.
  ~LiveSessionCommands() override {
    probe_->stop();
    capture_->stop();
    EXPECT_TRUE(probe_->wait_for_workers(std::chrono::seconds(60)));
    EXPECT_TRUE(capture_->wait_for_workers(std::chrono::seconds(60)));
  }

  // Starts the private daemon. A test that forks starts it before the fork
  // and reaches it only in the child, whose sound client is its own.
  void use_pulse_daemon() { ASSERT_TRUE(pulse_.daemon.start()) << pulse_.daemon.log(); }
  // The live session's collaborators; once per test.
  void use_services(std::shared_ptr<live::LiveServices> services) {
    services_ = std::move(services);
    ASSERT_TRUE(ModelsTest::state_->manage(services_));
  }

  const dispatch::AppHandle& handle() { return handle_ ? *handle_ : *app_; }
  // In a forked child: calls answer on a runtime of the child's own.
  void use_own_runtime() {
    runtime_here_ = std::make_unique<webview_shell::TaskRuntime>();
    handle_.emplace(*ModelsTest::state_, *runtime_here_);
  }

  std::string call(std::string command, std::string args = "{}") {
    return calls_.call(handle(), std::move(command), std::move(args));
  }

  // The voice-activity model where a finished download leaves it.
  void put_vad_model() {
    const fs::path folder = dir_ / "data" / "models" / "vad";
    fs::create_directories(folder);
    fs::copy_file(kSileroModel, folder / "silero_vad.onnx", fs::copy_options::overwrite_existing);
  }

  // The events the page received under this name, in order.
  std::vector<std::string> payloads(std::string_view name) {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (e.name == name) out.push_back(e.json);
    return out;
  }

  // The capture and the sound check always open their devices through the
  // daemon's host; without a started daemon they find no sound server.
  PulseFixture pulse_;
  std::shared_ptr<SoundProbe> probe_ = std::make_shared<SoundProbe>(pulse_.env);
  std::shared_ptr<CaptureSession> capture_ = std::make_shared<CaptureSession>(live::CaptureHooks{}, pulse_.env);
  std::shared_ptr<TranscriptBridge> bridge_ = std::make_shared<TranscriptBridge>();
  std::shared_ptr<live::LiveServices> services_;
  CommandCalls calls_;
  std::unique_ptr<webview_shell::TaskRuntime> runtime_here_;
  std::optional<dispatch::AppHandle> handle_;
};

}  // namespace bv::desktop::testing

// The exit steps: the capture ends, then a staged update installs, and the
// opened copies go.
#include <gtest/gtest.h>

#include "desktop/app.hpp"
#include "desktop/paths.hpp"
#include "desktop/updater.hpp"
#include "temp_dir.hpp"

namespace bv::desktop {
namespace {
namespace BV_UNITY_ID {

namespace fs = std::filesystem;

// A shell with a capture running, its cache folder under a fresh home.
class ExitSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run -a)";
    auto made = webview_shell::Shell::create({});
    ASSERT_TRUE(made) << made.error();
    shell_ = std::move(*made);
    // A real capture: its workers keep retrying where no device opens.
    ASSERT_TRUE(capture_->start(probe_));
    shell_->state().manage(capture_);
  }

  testing::TempDir home_;
  testing::ScopedEnv cache_{"XDG_CACHE_HOME", (home_ / "cache").c_str()};
  std::unique_ptr<webview_shell::Shell> shell_;
  SoundProbe probe_;
  std::shared_ptr<CaptureSession> capture_ = std::make_shared<CaptureSession>();
};

TEST_F(ExitSteps, TheCaptureEndsAndTheOpenCopiesAreRemoved) {
  fs::path copies = home_ / "cache" / std::string(kAppIdentifier) / "open-copies";
  testing::write_text(copies / "0b0e4c8e-5f2a-4d3b-9c1e-2a7f6d5e4c3b" / "cv.txt", "opened in another app");

  run_exit_steps(*shell_);
  EXPECT_FALSE(capture_->is_active());
  EXPECT_FALSE(capture_->live_capture());
  // The ended workers, which close their streams within a tick, are gone
  // before the desktop is told it may go on.
  EXPECT_TRUE(capture_->workers_joined());
  EXPECT_FALSE(fs::exists(copies));
  EXPECT_TRUE(fs::exists(home_ / "cache" / std::string(kAppIdentifier)));
}

TEST_F(ExitSteps, TheStagedUpdateIsInstalledAfterTheCaptureHasEnded) {
  UpdaterParts parts;
  parts.live_session_running = [capture = capture_] { return capture->is_active(); };
  const fs::path data = home_ / "data";
  shell_->state().manage(std::make_shared<Updater>(data, "1.0.0", "a2V5", "https://u/", std::move(parts)));
  // A staging whose check fails: the install ran exactly when it is gone, and
  // it could only run once the capture no longer counted as live.
  testing::write_text(data / "updates" / "staged-update.bin", "archive");
  testing::write_text(data / "updates" / "staged-update.json", R"({"version":"1.2.0","signature":"c2ln"})");

  run_exit_steps(*shell_);
  EXPECT_FALSE(capture_->is_active());
  EXPECT_FALSE(fs::exists(data / "updates" / "staged-update.json"));
  EXPECT_FALSE(fs::exists(data / "updates" / "staged-update.bin"));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop

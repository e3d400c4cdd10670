// The exit steps: the capture ends and the opened copies go.
#include <gtest/gtest.h>

#include "desktop/app.hpp"
#include "desktop/paths.hpp"
#include "temp_dir.hpp"

namespace bv::desktop {
namespace {

namespace fs = std::filesystem;

TEST(ExitSteps, TheCaptureEndsAndTheOpenCopiesAreRemoved) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run -a)";
  testing::TempDir home;
  testing::ScopedEnv cache("XDG_CACHE_HOME", (home / "cache").c_str());
  auto shell = webview_shell::Shell::create({});
  ASSERT_TRUE(shell) << shell.error();
  auto capture = std::make_shared<CaptureSession>();
  capture->active = true;
  (*shell)->state().manage(capture);
  fs::path copies = home / "cache" / std::string(kAppIdentifier) / "open-copies";
  testing::write_text(copies / "0b0e4c8e-5f2a-4d3b-9c1e-2a7f6d5e4c3b" / "cv.txt", "opened in another app");

  run_exit_steps(**shell);
  EXPECT_FALSE(capture->active);
  EXPECT_FALSE(fs::exists(copies));
  EXPECT_TRUE(fs::exists(home / "cache" / std::string(kAppIdentifier)));
}

}  // namespace
}  // namespace bv::desktop

// The tray's recording look follows a real capture: the status thread sees
// the capture start and end, and the tray's title and the main window's
// title change with it.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>

#include "desktop/app.hpp"
#include "desktop/window_rules.hpp"
#include "internal.hpp"
#include "temp_dir.hpp"

namespace bv::desktop {
namespace {

using namespace std::chrono_literals;

std::string main_title() {
  GtkWindow* w = detail::main_gtk_window();
  const char* t = w ? gtk_window_get_title(w) : nullptr;
  return t ? t : "";
}

TEST(TrayStatus, TheLookFollowsARealCapture) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run -a)";
  auto made = webview_shell::Shell::create({});
  ASSERT_TRUE(made) << made.error();
  auto shell = std::move(*made);
  auto capture = std::make_shared<CaptureSession>();
  shell->state().manage(capture);
  testing::TempDir dir;
  const WindowIcon icon{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 200)};
  auto tray = detail::build_tray(*shell, icon, dir / "tray");
  ASSERT_TRUE(tray) << tray.error();
  ASSERT_TRUE(open_main_window(*shell));
  ASSERT_TRUE(shell->run_until([] { return detail::main_gtk_window() != nullptr; }, 10s));
  EXPECT_EQ(main_title(), tray_look(false).title);
  detail::spawn_tray_status_thread(*shell);

  // A capture without sources: the look needs only the active flag.
  SoundProbe probe;
  ASSERT_TRUE(capture->start(probe, live::CaptureSources{.mic = false, .loopback = false}));
  EXPECT_TRUE(shell->run_until([] { return main_title() == tray_look(true).title; }, 5s)) << main_title();
  EXPECT_EQ(main_title(), "Brisvander: recording");

  capture->end();
  EXPECT_TRUE(shell->run_until([] { return main_title() == tray_look(false).title; }, 5s)) << main_title();
  EXPECT_EQ(main_title(), "Brisvander");
}

}  // namespace
}  // namespace bv::desktop

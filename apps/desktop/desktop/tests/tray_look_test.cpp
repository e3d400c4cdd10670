// The tray's recording look follows a real recording: the status thread sees
// the capture and its transcription start and end, and the tray's title and
// the main window's title change with it. A capture whose transcription has
// not started (a start under way, or one that failed) is no recording.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "desktop/app.hpp"
#include "desktop/window_rules.hpp"
#include "internal.hpp"
#include "temp_dir.hpp"

namespace bv::desktop {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;

std::string main_title() {
  GtkWindow* w = detail::main_gtk_window();
  const char* t = w ? gtk_window_get_title(w) : nullptr;
  return t ? t : "";
}

void on_title(GObject* window, GParamSpec*, gpointer titles) {
  const char* t = gtk_window_get_title(GTK_WINDOW(window));
  static_cast<std::vector<std::string>*>(titles)->push_back(t ? t : "");
}

TEST(TrayStatus, TheLookFollowsARealRecording) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run -a)";
  auto made = webview_shell::Shell::create({});
  ASSERT_TRUE(made) << made.error();
  auto shell = std::move(*made);
  auto capture = std::make_shared<CaptureSession>();
  shell->state().manage(capture);
  auto bridge = std::make_shared<TranscriptBridge>();
  shell->state().manage(bridge);
  testing::TempDir dir;
  const WindowIcon icon{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 200)};
  auto tray = detail::build_tray(*shell, icon, dir / "tray");
  ASSERT_TRUE(tray) << tray.error();
  ASSERT_TRUE(open_main_window(*shell));
  ASSERT_TRUE(shell->run_until([] { return detail::main_gtk_window() != nullptr; }, 10s));
  EXPECT_EQ(main_title(), tray_look(false).title);
  std::vector<std::string> titles;
  g_signal_connect(detail::main_gtk_window(), "notify::title", G_CALLBACK(on_title), &titles);
  detail::spawn_tray_status_thread(*shell);
  // The transcription as the bridge holds it while it runs; its threads
  // play no part in the look.
  auto transcribing = [&](bool on) {
    auto live = bridge->live.lock();
    ASSERT_TRUE(live);
    if (on)
      (*live)->emplace();
    else
      (*live)->reset();
  };

  // A capture without sources: the look needs only the flags. While only
  // the capture runs (a start under way) the title stays as it is.
  SoundProbe probe;
  ASSERT_TRUE(capture->start(probe, live::CaptureSources{.mic = false, .loopback = false}));
  transcribing(true);
  EXPECT_TRUE(shell->run_until([] { return main_title() == tray_look(true).title; }, 5s)) << main_title();
  EXPECT_EQ(main_title(), "Brisvander: recording");

  // The transcription ended, the capture not yet (a start that failed after
  // opening the capture): no longer recording.
  transcribing(false);
  EXPECT_TRUE(shell->run_until([] { return main_title() == tray_look(false).title; }, 5s)) << main_title();
  EXPECT_EQ(main_title(), "Brisvander");
  capture->end();
  EXPECT_EQ(titles, (std::vector<std::string>{"Brisvander: recording", "Brisvander"}));
  g_signal_handlers_disconnect_by_data(detail::main_gtk_window(), &titles);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop

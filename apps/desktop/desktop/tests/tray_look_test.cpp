// The tray's recording look follows a real recording: the status thread sees
// the capture and its transcription start, pause, resume and end, and the
// tray's title and the main window's title change with it. A capture whose
// transcription has not started (a start under way, or one that failed) is
// no recording, and a paused one is not said to record.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <array>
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

// One pixel of the picture GTK's status icon shows (X11 only), or -1s.
std::array<int, 4> status_icon_pixel(int x, int y) {
  GtkStatusIcon* icon = detail::tray_status_icon();
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GdkPixbuf* picture = icon ? gtk_status_icon_get_pixbuf(icon) : nullptr;
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!picture || gdk_pixbuf_get_n_channels(picture) != 4 || x >= gdk_pixbuf_get_width(picture) ||
      y >= gdk_pixbuf_get_height(picture))
    return {-1, -1, -1, -1};
  const guchar* p = gdk_pixbuf_read_pixels(picture) + y * gdk_pixbuf_get_rowstride(picture) + x * 4;
  return {p[0], p[1], p[2], p[3]};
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
  const WindowIcon icon{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 200)};
  auto tray = detail::build_tray(*shell, icon);
  ASSERT_TRUE(tray) << tray.error();
  ASSERT_TRUE(open_main_window(*shell));
  ASSERT_TRUE(shell->run_until([] { return detail::main_gtk_window() != nullptr; }, 10s));
  EXPECT_EQ(main_title(), tray_look(LiveLook::Idle).title);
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
  EXPECT_TRUE(shell->run_until([] { return main_title() == tray_look(LiveLook::Recording).title; }, 5s)) << main_title();
  EXPECT_EQ(main_title(), "Brisvander: recording");
  // The status icon shows the recording picture, made in memory: red at the dot.
  EXPECT_EQ(status_icon_pixel(23, 23), (std::array<int, 4>{224, 36, 36, 255}));
  ASSERT_TRUE(bridge->set_paused(true));
  EXPECT_TRUE(shell->run_until([] { return main_title() == "Brisvander: paused"; }, 5s)) << main_title();
  ASSERT_TRUE(bridge->set_paused(false));
  EXPECT_TRUE(shell->run_until([] { return main_title() == "Brisvander: recording"; }, 5s)) << main_title();

  // The transcription ended, the capture not yet (a start that failed after
  // opening the capture): no longer recording.
  transcribing(false);
  EXPECT_TRUE(shell->run_until([] { return main_title() == tray_look(LiveLook::Idle).title; }, 5s)) << main_title();
  EXPECT_EQ(main_title(), "Brisvander");
  EXPECT_EQ(status_icon_pixel(23, 23), (std::array<int, 4>{200, 200, 200, 200}));
  capture->end();
  EXPECT_EQ(titles, (std::vector<std::string>{"Brisvander: recording", "Brisvander: paused", "Brisvander: recording",
                                              "Brisvander"}));
  g_signal_handlers_disconnect_by_data(detail::main_gtk_window(), &titles);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop

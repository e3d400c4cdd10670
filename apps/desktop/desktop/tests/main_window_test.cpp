// The main window on a real display under a window manager of the test's
// own, with a tray shown by a watcher of the test's own on the session bus:
// closed, it goes to the tray and comes back from there as it was.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "desktop/app.hpp"
#include "desktop/paths.hpp"
#include "gui_support.hpp"
#include "internal.hpp"
#include "status_notifier.hpp"
#include "temp_dir.hpp"
#include "tray_host.hpp"
#include "x11_desktop.hpp"

namespace bv::desktop {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;

class MainWindowTest : public webview_shell::testing::DesktopSuite<> {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs a display and a session bus (run under xvfb-run -a dbus-run-session)";
    ASSERT_TRUE(desktop_of_suite_->ready()) << "no window manager on the display";
    webview_shell::ShellConfig config;
    config.assets = webview_shell::testing::script_pages({{"/", "document.title = 'ready';"}});
    auto made = webview_shell::Shell::create(std::move(config));
    ASSERT_TRUE(made) << made.error();
    shell_ = std::move(*made);
    const WindowIcon icon{2, 2, std::vector<std::uint8_t>(16, 200)};
    ASSERT_TRUE(detail::build_tray(*shell_, icon, dir_ / "tray"));
  }

  bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    return shell_->run_until(done, limit);
  }

  std::unique_ptr<webview_shell::Shell> shell_;
  testing::TempDir dir_;
};

void count_load(WebKitWebView*, WebKitLoadEvent event, gpointer loads) {
  if (event == WEBKIT_LOAD_STARTED) ++*static_cast<int*>(loads);
}

// The window and its web view take the look the page will take before it
// paints: the program's own choice, else dark where the desktop asks for
// dark (its settings, or GTK_THEME, which GTK and the web view take over
// them), white otherwise.
TEST_F(MainWindowTest, OpensInThePageColourOfTheDesktopTheme) {
  GtkSettings* settings = gtk_settings_get_default();
  ASSERT_NE(settings, nullptr);
  gchar* theme_before = nullptr;
  gboolean dark_before = FALSE;
  g_object_get(settings, "gtk-theme-name", &theme_before, "gtk-application-prefer-dark-theme", &dark_before, nullptr);
  testing::ScopedEnv data("XDG_DATA_HOME", dir_.path().c_str());
  const auto choice_file = *app_data_dir_path() / kThemeChoiceFile;
  std::filesystem::create_directories(choice_file.parent_path());
  struct Case {
    const char* theme;
    gboolean prefer_dark;
    std::optional<std::string> gtk_theme_env;
    ThemeChoice chosen;
    std::string want;
  };
  // Compared as text: the view keeps 8 bits a channel, so its floats need not
  // equal the parsed ones.
  const auto text = [](const GdkRGBA& rgba) {
    gchar* s = gdk_rgba_to_string(&rgba);
    std::string out(s);
    g_free(s);
    return out;
  };
  const std::string dark = "rgb(15,17,23)", white = "rgb(255,255,255)";
  const Case cases[] = {
      {"Adwaita", TRUE, std::nullopt, ThemeChoice::Desktop, dark},
      {"Adwaita-dark", FALSE, std::nullopt, ThemeChoice::Desktop, dark},
      {"Adwaita", FALSE, std::nullopt, ThemeChoice::Desktop, white},
      {"Adwaita", FALSE, "Adwaita:dark", ThemeChoice::Desktop, dark},
      {"Adwaita", FALSE, std::nullopt, ThemeChoice::Dark, dark},
      {"Adwaita", TRUE, "Adwaita:dark", ThemeChoice::Light, white},
  };
  for (const auto& c : cases) {
    g_object_set(settings, "gtk-theme-name", c.theme, "gtk-application-prefer-dark-theme", c.prefer_dark, nullptr);
    testing::ScopedEnv forced("GTK_THEME", c.gtk_theme_env ? c.gtk_theme_env->c_str() : nullptr);
    ASSERT_TRUE(keep_theme_choice(choice_file, c.chosen));
    const std::string label = std::string(c.theme) + " prefer dark " + std::to_string(c.prefer_dark) +
                              " GTK_THEME " + c.gtk_theme_env.value_or("-") + " chosen " +
                              std::to_string(static_cast<int>(c.chosen));
    ASSERT_TRUE(open_main_window(*shell_));
    WebKitWebView* view = shell_->web_view("main");
    ASSERT_NE(view, nullptr);
    GdkRGBA got{};
    webkit_web_view_get_background_color(view, &got);
    EXPECT_EQ(text(got), c.want) << label;
    GtkWindow* window = detail::main_gtk_window();
    ASSERT_NE(window, nullptr);
    GdkRGBA frame{};
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_style_context_get_background_color(gtk_widget_get_style_context(GTK_WIDGET(window)), GTK_STATE_FLAG_NORMAL, &frame);
    G_GNUC_END_IGNORE_DEPRECATIONS
    EXPECT_EQ(text(frame), c.want) << label << ": the window";
    ASSERT_TRUE(shell_->request_window("main", webview_shell::WindowRequest::Close));
    ASSERT_TRUE(wait([&] { return !shell_->has_window("main"); }));
  }
  ASSERT_TRUE(keep_theme_choice(choice_file, ThemeChoice::Desktop));
  g_object_set(settings, "gtk-theme-name", theme_before, "gtk-application-prefer-dark-theme", dark_before, nullptr);
  g_free(theme_before);
}

TEST_F(MainWindowTest, ClosedWhereATrayShowsItComesBackWhereItWasWithoutLoadingAgain) {
  testing::TrayHost host(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
  ASSERT_TRUE(host.ready());
  ASSERT_TRUE(wait([] {
    return detail::tray_item() &&
           detail::tray_item()->registration() == detail::StatusNotifierItem::Registration::Accepted;
  }));
  ASSERT_TRUE(open_main_window(*shell_));
  GtkWindow* window = detail::main_gtk_window();
  ASSERT_NE(window, nullptr);
  WebKitWebView* view = shell_->web_view("main");
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(wait([&] {
    const ::Window x = webview_shell::testing::X11Desktop::xid(window);
    return x && desktop_of_suite_->managed(x) && !webkit_web_view_is_loading(view) &&
           g_strcmp0(webkit_web_view_get_title(view), "ready") == 0;
  }));
  // Somewhere the window manager would not put it by itself.
  gtk_window_move(window, 140, 90);
  auto at = [&] {
    int x = 0, y = 0;
    gtk_window_get_position(window, &x, &y);
    return std::pair{x, y};
  };
  ASSERT_TRUE(wait([&] { return at() == std::pair{140, 90}; })) << at().first << "," << at().second;
  int loads = 0;
  g_signal_connect(view, "load-changed", G_CALLBACK(count_load), &loads);

  // The window's close button: it goes to the tray, page and all.
  gtk_window_close(window);
  ASSERT_TRUE(wait([&] { return !gtk_widget_get_visible(GTK_WIDGET(window)); }));
  EXPECT_TRUE(shell_->has_window("main"));
  EXPECT_EQ(detail::main_gtk_window(), window);

  // Shown from the tray: the same window and page, where it was.
  restore_main_window(*shell_);
  EXPECT_TRUE(wait([&] {
    const ::Window x = webview_shell::testing::X11Desktop::xid(window);
    return gtk_widget_get_visible(GTK_WIDGET(window)) && x && desktop_of_suite_->managed(x) &&
           at() == std::pair{140, 90};
  })) << at().first << "," << at().second << " visible " << gtk_widget_get_visible(GTK_WIDGET(window)) << " managed "
         << desktop_of_suite_->managed(webview_shell::testing::X11Desktop::xid(window));
  EXPECT_EQ(shell_->web_view("main"), view);
  EXPECT_EQ(loads, 0);
  EXPECT_EQ(g_strcmp0(webkit_web_view_get_title(view), "ready"), 0);
  g_signal_handlers_disconnect_by_data(view, &loads);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop

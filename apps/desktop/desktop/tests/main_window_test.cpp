// The main window on a real display under a window manager of the test's
// own, with a tray shown by a watcher of the test's own on the session bus:
// closed, it goes to the tray and comes back from there as it was; closed
// during a capture where no tray shows, it asks first, its question above
// the program's other windows; a second launch of the program raises it and
// gives it the focus.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "desktop/app.hpp"
#include "desktop/compact_window.hpp"
#include "desktop/paths.hpp"
#include "gui_support.hpp"
#include "internal.hpp"
#include "private-stores/copies.hpp"
#include "report_shell.hpp"
#include "test-support/helper_spawn.hpp"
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
    ASSERT_TRUE(detail::build_tray(*shell_, icon));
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

// A window of another program on the display, and the X server's clock.
class OtherClient {
 public:
  OtherClient() : d_(XOpenDisplay(nullptr)) {
    if (!d_) return;
    const ::Window root = DefaultRootWindow(d_);
    clock_ = XCreateSimpleWindow(d_, root, -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(d_, clock_, PropertyChangeMask);
    window_ = XCreateSimpleWindow(d_, root, 0, 0, 500, 400, 0, 0, 0xffffff);
    XStoreName(d_, window_, "another program");
    XMapWindow(d_, window_);
    // Startup notifications go to the root window as property-change events.
    XSelectInput(d_, root, PropertyChangeMask);
    XSync(d_, False);
  }
  ~OtherClient() {
    if (d_) XCloseDisplay(d_);
  }
  OtherClient(const OtherClient&) = delete;
  OtherClient& operator=(const OtherClient&) = delete;

  ::Window window() const { return window_; }

  // The startup notification messages sent so far, each whole.
  const std::vector<std::string>& startup_messages() {
    const Atom begin = XInternAtom(d_, "_NET_STARTUP_INFO_BEGIN", False), more = XInternAtom(d_, "_NET_STARTUP_INFO", False);
    XSync(d_, False);
    while (XPending(d_) > 0) {
      XEvent e{};
      XNextEvent(d_, &e);
      if (e.type != ClientMessage || (e.xclient.message_type != begin && e.xclient.message_type != more)) continue;
      if (e.xclient.message_type == begin) partial_.clear();
      const char* bytes = e.xclient.data.b;
      const auto end = std::find(bytes, bytes + 20, '\0');
      partial_.append(bytes, end);
      if (end != bytes + 20) messages_.push_back(std::exchange(partial_, {}));
    }
    return messages_;
  }

  // The server's time now, from the stamp of a property change.
  Time now() {
    const Atom stamp = XInternAtom(d_, "BV_TEST_CLOCK", False);
    XChangeProperty(d_, clock_, stamp, XA_CARDINAL, 32, PropModeReplace, nullptr, 0);
    XEvent e{};
    XWindowEvent(d_, clock_, PropertyChangeMask, &e);
    return e.xproperty.time;
  }

  // Its user's last input at `time`, as a toolkit says it on each key or click.
  void used_at(Time time) {
    const long t = static_cast<long>(time);
    XChangeProperty(d_, window_, XInternAtom(d_, "_NET_WM_USER_TIME", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&t), 1);
    XSync(d_, False);
  }

  // Asks the window manager to focus the window as a pager does (which it
  // always grants).
  void use() {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window_;
    e.xclient.message_type = XInternAtom(d_, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;
    e.xclient.data.l[1] = static_cast<long>(now());
    XSendEvent(d_, DefaultRootWindow(d_), False, SubstructureNotifyMask | SubstructureRedirectMask, &e);
    XSync(d_, False);
  }

 private:
  Display* d_ = nullptr;
  ::Window clock_ = 0;
  ::Window window_ = 0;
  std::string partial_;
  std::vector<std::string> messages_;
};

// The program run as a later launch with the given environment added; its
// exit status, or none when it had not ended within the limit (it is then
// ended).
std::optional<int> second_launch(webview_shell::Shell& shell, const std::vector<std::string>& env_added) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), env_added.begin(), env_added.end());
  const pid_t pid = bv::testing::spawn_helper(bv::testing::HelperSpawn({BV_BRISVANDER_BINARY}).with_env(env));
  if (pid <= 0) return std::nullopt;
  int status = 0;
  // The running side answers on this loop while the launch waits for it.
  const bool ended = shell.run_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::nullopt;
  }
  return WIFEXITED(status) ? std::optional(WEXITSTATUS(status)) : std::nullopt;
}

// A click into the window, as its user makes it (xdotool); true once made.
bool click_into(::Window w) {
  const pid_t click = bv::testing::spawn_helper(
      bv::testing::HelperSpawn({"xdotool", "mousemove", "--window", std::to_string(w), "20", "20", "click", "1"}));
  int status = -1;
  return click > 0 && ::waitpid(click, &status, 0) == click && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

webview_shell::Shell* g_running_for_launches = nullptr;

// A second launch from a launcher, which hands it a startup id stamped with
// the user's click: the running window comes to the top and takes the focus
// from the window the user was in until then, not merely marked urgent, and
// the launch is said to be over, so the launcher's busy feedback ends.
// The program's single-instance name held by this test process while the
// test lasts: the programs that later tests start on this bus must own it.
struct HeldInstanceName {
  ~HeldInstanceName() {
    g_running_for_launches = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;
    // The folder's name and the name of its path as spelled.
    for (const std::string& name :
         {detail::instance_bus_name(*app_data_dir_path()), detail::spelled_instance_bus_name(*app_data_dir_path())}) {
      GVariant* released = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
          g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
      if (released) g_variant_unref(released);
    }
    g_object_unref(bus);
  }
};

TEST_F(MainWindowTest, ASecondLaunchRaisesTheRunningWindowAndGivesItTheFocus) {
  HeldInstanceName held;
  g_running_for_launches = shell_.get();
  ASSERT_TRUE(app_data_dir_path());
  ASSERT_NE(detail::claim_single_instance(*app_data_dir_path(), {"brisvander"},
                                          [](std::vector<std::string> args, std::string cwd, LaunchActivation a) {
                                            if (g_running_for_launches)
                                              focus_main_window(*g_running_for_launches, args, cwd, a);
                                          }),
            detail::InstanceRole::Forwarded);
  ASSERT_TRUE(open_main_window(*shell_));
  GtkWindow* window = detail::main_gtk_window();
  ASSERT_NE(window, nullptr);
  auto& desktop = *desktop_of_suite_;
  const auto main = [&] { return webview_shell::testing::X11Desktop::xid(window); };
  ASSERT_TRUE(wait([&] { return main() && desktop.managed(main()) && desktop.active_window() == main(); }));
  // The compact window of a session stays open beside it.
  ASSERT_TRUE(shell_->open_window(compact_window_options()));
  const auto compact = [&] { return webview_shell::testing::X11Desktop::xid(shell_->native_window(kCompactWindowLabel)); };
  ASSERT_TRUE(wait([&] { return compact() && desktop.managed(compact()); }));
  gtk_window_present(window);
  ASSERT_TRUE(wait([&] { return desktop.active_window() == main(); }));
  // The user worked in it once: the program's last input is then.
  ASSERT_TRUE(click_into(main()));
  ASSERT_TRUE(wait([&] { return gdk_x11_display_get_user_time(gdk_display_get_default()) != 0; }));

  OtherClient other;
  ASSERT_NE(other.window(), 0u);
  ASSERT_TRUE(wait([&] { return desktop.managed(other.window()); }));
  other.use();
  ASSERT_TRUE(wait([&] { return desktop.active_window() == other.window() && desktop.stacked_above(other.window(), main()); }))
      << "the other program's window did not take the focus";
  // The user clicks into it, then somewhat later launches the program again.
  ASSERT_TRUE(click_into(other.window()));
  const Time clicked = other.now();
  other.used_at(clicked);
  ASSERT_TRUE(wait([&] { return other.now() - clicked > 1000; })) << "the server's clock stands still";
  const std::string startup_id = "bvtest-" + std::to_string(::getpid()) + "_TIME" + std::to_string(other.now());

  EXPECT_EQ(second_launch(*shell_, {"DESKTOP_STARTUP_ID=" + startup_id}), std::optional(0));
  EXPECT_TRUE(wait([&] { return desktop.active_window() == main() && desktop.stacked_above(main(), other.window()); }))
      << "active " << desktop.active_window() << ", main " << main() << ", other " << other.window();
  EXPECT_FALSE(desktop.has_state(main(), "_NET_WM_STATE_DEMANDS_ATTENTION"));
  const std::string ended = "remove: ID=\"" + startup_id + "\"";
  EXPECT_TRUE(wait([&] { return std::ranges::count(other.startup_messages(), ended) > 0; }))
      << "the launch was never said to be over; said: " << ::testing::PrintToString(other.startup_messages());
}

// Closing the main window while a capture runs, where no tray shows: the
// page is asked whether to end the session (also where the window could be
// minimised, as under this window manager: it would record on, unseen, in
// the task bar); while it asks, its window is above the compact window that
// is kept above the others, and once the user keeps the session it stacks
// as before.
constexpr std::string_view kAskedPage = R"JS(
(async () => {
  const s = window.__bvShell;
  await s.listen("desktop-quit-request", () => s.invoke("report", { kind: "quit-request" }));
  await s.listen("desktop-quit-question", (m) =>
    s.invoke("report", { kind: m && m.payload && m.payload.session ? "session-question" : "plain-question" }));
  await s.invoke("report", { kind: "loaded" });
})();
)JS";

class MainWindowCloseTest : public webview_shell::testing::DesktopSuite<> {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs a display and a session bus (run under xvfb-run -a dbus-run-session)";
    ASSERT_TRUE(desktop_of_suite_->ready()) << "no window manager on the display";
    auto made = testing::make_report_shell("bvclosing", {{"/", kAskedPage}, {"/live/compact", ""}}, {"main"},
                                           [this](const std::string&, const records::Json& r) {
                                             std::lock_guard lock(mutex_);
                                             ++seen_[r.value("kind", "")];
                                           });
    ASSERT_TRUE(made) << made.error();
    shell_ = std::move(*made);
    shell_->state().manage(capture_);
    shell_->state().manage(std::make_shared<TranscriptBridge>());
  }
  void TearDown() override {
    capture_->end();
  }

  bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    return shell_->run_until(done, limit);
  }
  int seen(const std::string& kind) {
    std::lock_guard lock(mutex_);
    return seen_[kind];
  }
  // The main window, once the window manager has it and its page has loaded;
  // null when either does not come.
  GtkWindow* open_managed_main_window() {
    if (!open_main_window(*shell_)) return nullptr;
    GtkWindow* window = detail::main_gtk_window();
    if (window == nullptr) return nullptr;
    const auto xid = [&] { return webview_shell::testing::X11Desktop::xid(window); };
    const bool managed = wait([&] { return xid() && desktop_of_suite_->managed(xid()) && seen("loaded") >= 1; });
    return managed ? window : nullptr;
  }

  std::shared_ptr<CaptureSession> capture_ = std::make_shared<CaptureSession>();
  std::unique_ptr<webview_shell::Shell> shell_;
  std::mutex mutex_;
  std::map<std::string, int> seen_;
};

TEST_F(MainWindowCloseTest, DuringACaptureWhereNoTrayShowsItAsksAboveTheProgramsOtherWindows) {
  ASSERT_FALSE(detail::tray_icon_shown());
  auto& desktop = *desktop_of_suite_;
  GtkWindow* window = open_managed_main_window();
  ASSERT_NE(window, nullptr) << "the main window was not managed and loaded";
  const auto main = [&] { return webview_shell::testing::X11Desktop::xid(window); };
  // The compact window, kept above the others, opened after it.
  ASSERT_TRUE(shell_->open_window(compact_window_options()));
  ASSERT_TRUE(shell_->set_keep_above(kCompactWindowLabel, true));
  const auto compact = [&] { return webview_shell::testing::X11Desktop::xid(shell_->native_window(kCompactWindowLabel)); };
  ASSERT_TRUE(wait([&] { return compact() && desktop.kept_above(compact()) && desktop.stacked_above(compact(), main()); }));
  SoundProbe probe;
  ASSERT_TRUE(capture_->start(probe, live::CaptureSources{.mic = false, .loopback = false}));

  gtk_window_close(window);
  EXPECT_TRUE(wait([&] { return seen("quit-request") == 1; })) << "the page was not asked";
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));
  EXPECT_FALSE(desktop.minimised(main()));
  EXPECT_TRUE(capture_->is_active());

  // The page shows its question: the window comes above the compact one.
  ASSERT_TRUE(take_quit_step(*shell_, "asking"));
  EXPECT_TRUE(wait([&] { return desktop.stacked_above(main(), compact()) && desktop.active_window() == main(); }))
      << "the question's window is not above the compact window";
  // The user keeps the session: the window is kept above no more.
  ASSERT_TRUE(take_quit_step(*shell_, "kept"));
  EXPECT_TRUE(wait([&] { return !desktop.kept_above(main()); }));
  EXPECT_TRUE(desktop.kept_above(compact()));
}

// A session that ends while its question is open (ended from the tray, the
// phone, for inactivity) leaves the page a plain quit to ask: the page is
// told, and the window is kept above the others no more; one that starts
// again makes it the session's question again, above the others. The
// question stays open throughout.
TEST_F(MainWindowCloseTest, TheQuestionFollowsTheSessionWhileItIsOpen) {
  auto& desktop = *desktop_of_suite_;
  GtkWindow* window = open_managed_main_window();
  ASSERT_NE(window, nullptr) << "the main window was not managed and loaded";
  const auto main = [&] { return webview_shell::testing::X11Desktop::xid(window); };
  SoundProbe probe;
  ASSERT_TRUE(capture_->start(probe, live::CaptureSources{.mic = false, .loopback = false}));
  gtk_window_close(window);
  ASSERT_TRUE(wait([&] { return seen("quit-request") == 1; })) << "the page was not asked";
  ASSERT_TRUE(take_quit_step(*shell_, "asking"));
  ASSERT_TRUE(wait([&] { return desktop.kept_above(main()); }));

  capture_->stop();
  EXPECT_TRUE(wait([&] { return seen("plain-question") == 1; })) << "the page was not told the session ended";
  EXPECT_TRUE(wait([&] { return !desktop.kept_above(main()); })) << "the window is still kept above";
  EXPECT_TRUE(detail::quit_question_open(*shell_));

  ASSERT_TRUE(capture_->start(probe, live::CaptureSources{.mic = false, .loopback = false}));
  EXPECT_TRUE(wait([&] { return seen("session-question") == 1; })) << "the page was not told a session runs";
  EXPECT_TRUE(wait([&] { return desktop.kept_above(main()); })) << "the session's question is not above";

  // Kept: the question is over.
  ASSERT_TRUE(take_quit_step(*shell_, "kept"));
  EXPECT_TRUE(wait([&] { return !desktop.kept_above(main()); }));
  EXPECT_FALSE(detail::quit_question_open(*shell_));
  EXPECT_FALSE(detail::quit_under_way(*shell_));
}

// A shell dropped while its way out waits for the page (as a test drops
// one) destroys the main window with it. That is no way out: no exit step
// runs from inside the shell's destructor, neither the capture's end nor
// the open copies' removal.
TEST_F(MainWindowCloseTest, AShellDroppedWhileItsWayOutWaitsRunsNoExitStep) {
  ASSERT_TRUE(open_main_window(*shell_));
  ASSERT_TRUE(wait([&] { return seen("loaded") >= 1; }));
  SoundProbe probe;
  ASSERT_TRUE(capture_->start(probe, live::CaptureSources{.mic = false, .loopback = false}));
  request_exit(*shell_, QuitAsks::No);
  ASSERT_TRUE(wait([&] { return seen("quit-request") == 1; })) << "the page was not asked";
  ASSERT_TRUE(detail::quit_under_way(*shell_));

  testing::TempDir home;
  testing::ScopedEnv cache("XDG_CACHE_HOME", (home / "cache").c_str());
  const auto dir = app_cache_dir_path();
  ASSERT_TRUE(dir);
  const std::filesystem::path copies = *dir / private_stores::kOpenCopiesFolder;
  testing::write_text(copies / "c1" / "notes.txt", "opened in another app");
  shell_.reset();
  EXPECT_TRUE(std::filesystem::exists(copies)) << "the open copies were removed";
  EXPECT_TRUE(capture_->is_active()) << "the capture was ended";
}

// However the question ends, its window is kept above no more and the
// question is over: the page's web process gone, a way out that does not
// ask coming meanwhile (the tray's Quit), the window destroyed, or a new
// document in it (reloaded). The first three end the way out without the
// page's answer, so the exit steps run: the cache they clear is the test's
// own. The reloaded page shows no question and the session is kept.
enum class QuestionEnd { PageGone, QuitWithoutAsking, WindowDestroyed, PageLoadedAgain };

class MainWindowQuestionEndTest : public MainWindowCloseTest, public ::testing::WithParamInterface<QuestionEnd> {
 protected:
  void TearDown() override {
    MainWindowCloseTest::TearDown();
    shell_.reset();  // while the cache is the test's
  }
  testing::TempDir home_;
  testing::ScopedEnv cache_{"XDG_CACHE_HOME", (home_ / "cache").c_str()};
};

TEST_P(MainWindowQuestionEndTest, ItsWindowIsKeptAboveNoMoreHoweverTheQuestionEnds) {
  auto& desktop = *desktop_of_suite_;
  GtkWindow* window = open_managed_main_window();
  ASSERT_NE(window, nullptr) << "the main window was not managed and loaded";
  const auto main = [&] { return webview_shell::testing::X11Desktop::xid(window); };
  SoundProbe probe;
  ASSERT_TRUE(capture_->start(probe, live::CaptureSources{.mic = false, .loopback = false}));
  gtk_window_close(window);
  ASSERT_TRUE(wait([&] { return seen("quit-request") == 1; })) << "the page was not asked";
  ASSERT_TRUE(take_quit_step(*shell_, "asking"));
  ASSERT_TRUE(wait([&] { return desktop.kept_above(main()); }));

  switch (GetParam()) {
    case QuestionEnd::PageGone:
      webkit_web_view_terminate_web_process(shell_->web_view("main"));
      break;
    case QuestionEnd::QuitWithoutAsking:
      request_exit(*shell_, QuitAsks::No);
      break;
    case QuestionEnd::WindowDestroyed:
      gtk_widget_destroy(GTK_WIDGET(window));
      break;
    case QuestionEnd::PageLoadedAgain:
      webkit_web_view_reload(shell_->web_view("main"));
      ASSERT_TRUE(wait([&] { return seen("loaded") >= 2; })) << "the page did not load again";
      break;
  }
  EXPECT_TRUE(wait([&] { return !detail::quit_question_open(*shell_); })) << "the question is still open";
  if (GetParam() != QuestionEnd::WindowDestroyed) {
    EXPECT_TRUE(wait([&] { return !desktop.kept_above(main()); })) << "the window is still kept above";
  }
  if (GetParam() == QuestionEnd::PageLoadedAgain) {
    EXPECT_FALSE(detail::quit_under_way(*shell_)) << "a way out is still under way";
    EXPECT_TRUE(capture_->is_active()) << "the session was not kept";
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, MainWindowQuestionEndTest,
                         ::testing::Values(QuestionEnd::PageGone, QuestionEnd::QuitWithoutAsking,
                                           QuestionEnd::WindowDestroyed, QuestionEnd::PageLoadedAgain),
                         [](const ::testing::TestParamInfo<QuestionEnd>& info) {
                           switch (info.param) {
                             case QuestionEnd::PageGone: return std::string("PageGone");
                             case QuestionEnd::QuitWithoutAsking: return std::string("QuitWithoutAsking");
                             case QuestionEnd::WindowDestroyed: return std::string("WindowDestroyed");
                             case QuestionEnd::PageLoadedAgain: return std::string("PageLoadedAgain");
                           }
                           return std::string();
                         });

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop

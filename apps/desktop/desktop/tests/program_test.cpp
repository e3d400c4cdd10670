// Runs the program itself in the test's display and session bus, each time
// with a fresh data folder, and always ends it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <thread>

#include "desktop/app.hpp"
#include "desktop/paths.hpp"
#include "main_window_title.hpp"
#include "own_session_bus.hpp"
#include "temp_dir.hpp"
#include "tray_host.hpp"
#include "test-support/helper_spawn.hpp"
#include "test_server.hpp"
// Last: X11 defines None and Bool as macros, which the headers above spell.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace bv::desktop {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// The program's top-level windows as the X server sees them.
class XSession {
 public:
  // A window can vanish between listing the tree and reading its
  // properties (the program opens and closes windows while we look); Xlib's
  // default handler would end the test process on that BadWindow, so errors
  // only make the one request fail.
  XSession() : d_(XOpenDisplay(nullptr)) { XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; }); }
  ~XSession() {
    if (d_) XCloseDisplay(d_);
  }
  explicit operator bool() const { return d_ != nullptr; }

  struct Win {
    ::Window id;
    std::string title;
    bool viewable;
    int width, height;
  };

  std::vector<Win> windows_of(pid_t pid) {
    std::vector<Win> out;
    XSync(d_, False);
    collect(DefaultRootWindow(d_), pid, out);
    return out;
  }

  // The viewable main window of the process, if any.
  std::optional<Win> main_window(pid_t pid) {
    for (auto& w : windows_of(pid))
      if (w.viewable && testing::is_main_window_title(w.title) && w.width > 100) return w;
    return std::nullopt;
  }

  // What a window manager sends when the user closes a window.
  void request_close(::Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, w, False, NoEventMask, &ev);
    XFlush(d_);
  }

 private:
  void collect(::Window w, pid_t pid, std::vector<Win>& out) {
    ::Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d_, w, &root, &parent, &children, &n)) return;
    for (unsigned i = 0; i < n; ++i) {
      if (window_pid(children[i]) == pid) {
        XWindowAttributes attrs{};
        if (!XGetWindowAttributes(d_, children[i], &attrs)) continue;
        char* name = nullptr;
        std::string title;
        if (XFetchName(d_, children[i], &name) && name) {
          title = name;
          XFree(name);
        }
        out.push_back({children[i], title, attrs.map_state == IsViewable, attrs.width, attrs.height});
      }
      collect(children[i], pid, out);
    }
    if (children) XFree(children);
  }

  long window_pid(::Window w) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) == Success &&
        data && count == 1)
      pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    return pid;
  }

  ::Display* d_;
};

// A desktop with a status area: a session bus of the test's own with a
// watcher on it that takes the program's tray item, and a host that shows
// it unless left out.
struct DesktopWithTray {
  explicit DesktopWithTray(const fs::path& dir, bool host_registered = true)
      : bus(dir), host(bus.address(), host_registered) {}
  bool ready() { return bus.ready() && host.ready(); }
  testing::OwnSessionBus bus;
  testing::TrayHost host;
};

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs a display and a session bus (run under xvfb-run -a dbus-run-session)";
    ASSERT_TRUE(display_);
    env_ = {"HOME=" + home_.path().string(),
            "XDG_DATA_HOME=" + (home_ / "data").string(),
            "XDG_CACHE_HOME=" + (home_ / "cache").string(),
            "XDG_CONFIG_HOME=" + (home_ / "config").string(),
            "XDG_RUNTIME_DIR=" + home_.path().string(),
            "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1",
            "WEBKIT_DISABLE_COMPOSITING_MODE=1",
            "LIBGL_ALWAYS_SOFTWARE=1",
            "NO_AT_BRIDGE=1"};
    for (const char* keep : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "PATH"})
      if (const char* v = std::getenv(keep)) env_.push_back(std::string(keep) + "=" + v);
  }

  void TearDown() override {
    for (pid_t pid : started_) stop(pid);
  }

  fs::path data_dir() const { return home_ / "data" / std::string(kAppIdentifier); }

  // Launches the program on this session bus (so are later launches) and
  // waits for its main window; the window, or none.
  std::optional<XSession::Win> launch_shown_on(const testing::OwnSessionBus& bus, pid_t& pid) {
    use_bus(bus);
    pid = launch({}, home_ / "run.log");
    std::optional<XSession::Win> main;
    if (pid > 0) wait_for([&] { return (main = display_.main_window(pid)).has_value(); }, 30s);
    return main;
  }

  // Later launches run on this session bus.
  void use_bus(const testing::OwnSessionBus& bus) {
    std::erase_if(env_, [](const std::string& e) { return e.starts_with("DBUS_SESSION_BUS_ADDRESS="); });
    env_.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address());
  }

  pid_t launch(std::vector<std::string> args, const fs::path& log) {
    std::vector<std::string> argv{program_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log_fd < 0) return -1;
    // It dies with the test program and holds none of its descriptors.
    const pid_t pid =
        bv::testing::spawn_helper(bv::testing::HelperSpawn(std::move(argv)).with_env(env_).with_output_and_errors(log_fd));
    ::close(log_fd);
    if (pid < 0) return -1;
    started_.push_back(pid);
    return pid;
  }

  // The exit status, or none while it still runs after the limit.
  std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    std::optional<int> code;
    wait_for(
        [&] {
          int status = 0;
          if (waitpid(pid, &status, WNOHANG) != pid) return false;
          code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          std::erase(started_, pid);
          return true;
        },
        limit);
    return code;
  }

  bool running(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == 0;
  }

  void stop(pid_t pid) {
    kill(pid, SIGTERM);
    if (!wait_exit(pid, 5s)) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    std::erase(started_, pid);
  }

  // Setup is done once the tray's status thread runs, right after the tray.
  bool wait_until_set_up() {
    return wait_for(
        [&] {
          for (pid_t pid : started_) {
            std::error_code ec;
            for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
              if (testing::read_text(t.path() / "comm") == "tray-status\n") return true;
          }
          return false;
        },
        30s);
  }

  testing::TempDir home_;
  fs::path program_ = BV_BRISVANDER_BINARY;
  XSession display_;
  std::vector<std::string> env_;
  std::vector<pid_t> started_;
};

TEST_F(Program, HiddenLaunchWhereATrayShowsOpensNoWindowAndHiddenSecondLaunchChangesNothing) {
  DesktopWithTray desktop(home_ / "bus");
  ASSERT_TRUE(desktop.ready());
  use_bus(desktop.bus);
  fs::path copies = home_ / "cache" / std::string(kAppIdentifier) / "open-copies";
  testing::write_text(copies / "a1" / "cv.pdf", "left from an earlier run");
  // A link among the copies is removed, never followed.
  testing::write_text(home_ / "elsewhere" / "mine.txt", "not a copy");
  fs::create_directory_symlink(home_ / "elsewhere", copies / "a2");
  pid_t first = launch({"--hidden"}, home_ / "first.log");
  ASSERT_GT(first, 0);
  ASSERT_TRUE(wait_until_set_up()) << testing::read_text(home_ / "first.log");
  ASSERT_TRUE(desktop.host.wait_for_item(30s)) << testing::read_text(home_ / "first.log");
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(display_.main_window(first)) << "a window opened with --hidden";
  EXPECT_FALSE(fs::exists(copies));
  EXPECT_EQ(testing::read_text(home_ / "elsewhere" / "mine.txt"), "not a copy");
  // The tray's icons are held in memory: nothing of them is in the data folder.
  EXPECT_FALSE(fs::exists(data_dir() / "tray"));

  pid_t second = launch({"--hidden"}, home_ / "second.log");
  EXPECT_EQ(wait_exit(second, 15s), 0);
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(display_.main_window(first));
  EXPECT_TRUE(running(first));

  // A visible second launch makes the window the running instance lacked.
  pid_t third = launch({}, home_ / "third.log");
  EXPECT_EQ(wait_exit(third, 15s), 0);
  EXPECT_TRUE(wait_for([&] { return display_.main_window(first).has_value(); }, 20s));
}

// Started in the tray, as at login, on a desktop where no tray shows (no
// status notifier watcher and no X tray, or a watcher that no panel hosts):
// the window opens, since nothing else would ever show the program.
TEST_F(Program, HiddenLaunchWhereNoTrayShowsOpensTheWindow) {
  for (const bool watcher : {false, true}) {
    SCOPED_TRACE(watcher ? "a watcher without a host" : "no watcher");
    std::optional<DesktopWithTray> desktop;
    if (watcher) {
      desktop.emplace(home_ / "bus", false);
      ASSERT_TRUE(desktop->ready());
      use_bus(desktop->bus);
    }
    const fs::path log = home_ / (watcher ? "hostless.log" : "bare.log");
    pid_t pid = launch({"--hidden"}, log);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(wait_for([&] { return display_.main_window(pid).has_value(); }, 60s)) << testing::read_text(log);
    stop(pid);
  }
}

TEST_F(Program, MainWindowOpensAtItsSizeAndSurvivesBeingClosedWhereATrayShows) {
  DesktopWithTray desktop(home_ / "bus");
  ASSERT_TRUE(desktop.ready());
  auto& host = desktop.host;
  pid_t pid = -1;
  auto main = launch_shown_on(desktop.bus, pid);
  ASSERT_TRUE(main) << testing::read_text(home_ / "run.log");
  EXPECT_EQ(main->title, "Brisvander");
  EXPECT_EQ(main->width, 1280);
  EXPECT_EQ(main->height, 800);
  auto item = host.wait_for_item(30s);
  ASSERT_TRUE(item) << testing::read_text(home_ / "run.log");
  // The tray draws the window icon's pixels, which the item carries; it names no picture file.
  GVariant* pixmaps = host.property(*item, "org.kde.StatusNotifierItem", "IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 w = 0, h = 0;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &w, &h, nullptr);
  EXPECT_GT(w, 0);
  EXPECT_GT(h, 0);
  g_variant_unref(pixmaps);
  GVariant* name = host.property(*item, "org.kde.StatusNotifierItem", "IconName");
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(g_variant_get_string(name, nullptr), "");
  g_variant_unref(name);

  // A second launch focuses the running one and ends.
  pid_t second = launch({}, home_ / "second.log");
  EXPECT_EQ(wait_exit(second, 15s), 0);
  EXPECT_TRUE(display_.main_window(pid));

  display_.request_close(main->id);
  EXPECT_TRUE(wait_for([&] { return !display_.main_window(pid).has_value(); }, 10s));
  EXPECT_TRUE(wait_for([&] { return fs::exists(data_dir() / "close-to-tray-explained"); }, 5s));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(running(pid)) << testing::read_text(home_ / "run.log");

  // A left click on the tray icon brings the same window back: it was
  // hidden, not closed, so its page never loads again.
  std::string error;
  GVariant* clicked = host.call(*item, "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0), &error);
  ASSERT_NE(clicked, nullptr) << error;
  g_variant_unref(clicked);
  std::optional<XSession::Win> again;
  EXPECT_TRUE(wait_for([&] { return (again = display_.main_window(pid)).has_value(); }, 30s));
  if (again) {
    EXPECT_EQ(again->id, main->id);
  }
}

TEST_F(Program, CtrlQInTheWindowQuits) {
  // A tray shows, so nothing but the key ends the program.
  DesktopWithTray desktop(home_ / "bus");
  ASSERT_TRUE(desktop.ready());
  pid_t pid = -1;
  auto main = launch_shown_on(desktop.bus, pid);
  ASSERT_TRUE(main) << testing::read_text(home_ / "run.log");
  ASSERT_TRUE(wait_until_set_up()) << testing::read_text(home_ / "run.log");
  const std::string id = std::to_string(main->id);
  ASSERT_EQ(std::system(("xdotool windowfocus --sync " + id + " key --clearmodifiers ctrl+q").c_str()), 0);
  EXPECT_EQ(wait_exit(pid, 30s), 0) << testing::read_text(home_ / "run.log");
}

TEST_F(Program, ClosingTheWindowQuitsWhereNoTrayIconCanShow) {
  // No system tray on the X screen, and on the session bus no status
  // notifier watcher, or one with no host to draw its items: a hidden
  // program could neither be found again nor quit.
  for (const bool watcher : {false, true}) {
    SCOPED_TRACE(watcher ? "a watcher without a host" : "no watcher");
    const fs::path bus_dir = home_ / (watcher ? "bus-watcher" : "bus");
    std::optional<testing::OwnSessionBus> bus;
    std::optional<DesktopWithTray> desktop;
    if (watcher)
      ASSERT_TRUE(desktop.emplace(bus_dir, /*host_registered=*/false).ready());
    else
      ASSERT_TRUE(bus.emplace(bus_dir).ready());
    pid_t pid = -1;
    auto main = launch_shown_on(watcher ? desktop->bus : *bus, pid);
    ASSERT_TRUE(main) << testing::read_text(home_ / "run.log");
    ASSERT_TRUE(wait_until_set_up()) << testing::read_text(home_ / "run.log");
    // The watcher took the item all the same.
    if (watcher) {
        ASSERT_TRUE(desktop->host.wait_for_item(30s)) << testing::read_text(home_ / "run.log");
    }
    display_.request_close(main->id);
    const std::optional<int> code = wait_exit(pid, 30s);
    EXPECT_EQ(code, 0) << testing::read_text(home_ / "run.log");
    if (!code) stop(pid);
    // It did not go to a tray, so it never said so.
    EXPECT_FALSE(fs::exists(data_dir() / "close-to-tray-explained"));
  }
}

// A log-out, `kill` or Ctrl-C ends the program as its Quit does: the exit
// steps run (the opened copies go) and it ends well, not killed where it stood.
TEST_F(Program, ASignalEndsTheProgramByTheRoadItsQuitTakes) {
  const fs::path copies = home_ / "cache" / std::string(kAppIdentifier) / "open-copies";
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    const fs::path log = home_ / ("run-" + std::to_string(signal) + ".log");
    pid_t pid = launch({"--hidden"}, log);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_until_set_up()) << testing::read_text(log);
    // Opened while it ran, after the start-up's own clean-up.
    testing::write_text(copies / "b7" / "notes.txt", "opened in another app");
    ASSERT_EQ(kill(pid, signal), 0);
    EXPECT_EQ(wait_exit(pid, 60s), 0) << testing::read_text(log);
    EXPECT_FALSE(fs::exists(copies)) << testing::read_text(log);
  }
}

// Said in a window, with what to do, and not only in a line on standard
// error: the program waits for the window to be closed.
TEST_F(Program, FileInPlaceOfTheDataFolderIsSaidInAWindow) {
  testing::write_text(data_dir(), "not a folder");
  pid_t pid = launch({}, home_ / "run.log");
  ASSERT_GT(pid, 0);
  const auto log = [&] { return testing::read_text(home_ / "run.log"); };
  ASSERT_TRUE(wait_for([&] { return log().find(kFolderIsAFileWhatToDo) != std::string::npos; }, 30s)) << log();
  EXPECT_NE(log().find(std::string(kFolderUnwritableTitle) + ": "), std::string::npos) << log();
  EXPECT_NE(log().find(kFolderIsAFileText), std::string::npos) << log();
  EXPECT_EQ(log().find("Failed to setup app"), std::string::npos);
  EXPECT_TRUE(wait_for(
      [&] {
        for (const auto& w : display_.windows_of(pid))
          if (w.viewable && w.title == kFolderUnwritableTitle) return true;
        return false;
      },
      30s))
      << log();
  // The window that says so is the only one: no main window opens beside it.
  EXPECT_FALSE(display_.main_window(pid)) << log();
  EXPECT_FALSE(wait_exit(pid, 0ms)) << "it waits for its window to be closed";
}

// Whether the process has the inference library mapped: it stays mapped once
// the runtime accepted it, at the first model's use.
bool inference_library_loaded(pid_t pid) {
  return testing::read_text("/proc/" + std::to_string(pid) + "/maps").find("libonnxruntime.so") != std::string::npos;
}

bool has_thread_named(pid_t pid, std::string_view name) {
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    if (testing::read_text(t.path() / "comm") == std::string(name) + "\n") return true;
  return false;
}

// The resource copy answers ready at start (the engine's own tests show it)
// and the program rests without the runtime mapped.
TEST_F(Program, InferenceLibraryFromTheResourceFolderIsFoundAtStartUpAndNotMappedWhileItRests) {
  pid_t pid = launch({"--hidden"}, home_ / "run.log");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_until_set_up()) << testing::read_text(home_ / "run.log");
  EXPECT_FALSE(inference_library_loaded(pid)) << testing::read_text(home_ / "run.log");
  // The resource copy was used: nothing was fetched into the cache.
  EXPECT_FALSE(fs::exists(data_dir() / "onnxruntime" / "1.22.0" / "libonnxruntime.so"));
  EXPECT_TRUE(running(pid));
}

TEST_F(Program, UpdaterThreadRunsAfterStartUp) {
  pid_t pid = launch({"--hidden"}, home_ / "run.log");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_until_set_up()) << testing::read_text(home_ / "run.log");
  EXPECT_TRUE(has_thread_named(pid, "updater"));
  EXPECT_TRUE(running(pid));
}

TEST_F(Program, MainWindowOpensWhileTheLibraryDownloadHangs) {
  // The same program without a resource folder beside it, and download
  // mirrors that accept connections and never answer.
  fs::path program = home_ / "bin" / "brisvander";
  fs::create_directories(program.parent_path());
  std::error_code ec;
  fs::create_hard_link(BV_BRISVANDER_BINARY, program, ec);
  if (ec) fs::copy_file(BV_BRISVANDER_BINARY, program);
  program_ = program;
  const std::string silent = "127.0.0.1:" + std::to_string(egress::testing::test_server().silent_port());
  testing::write_text(data_dir() / "egress-hosts.json",
                      R"({"maker_download": ")" + silent + R"(", "maker_mirror": ")" + silent + R"("})");
  env_.push_back("BRISVANDER_DIAGNOSTICS=1");
  pid_t pid = launch({}, home_ / "run.log");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(wait_for([&] { return display_.main_window(pid).has_value(); }, 30s))
      << testing::read_text(home_ / "run.log");
  EXPECT_TRUE(has_thread_named(pid, "ai-engine-load"));
  EXPECT_FALSE(inference_library_loaded(pid));
  EXPECT_EQ(testing::read_text(home_ / "run.log").find("[AE-01]"), std::string::npos);
}

std::uint64_t rss_kib(pid_t pid) {
  std::string status = testing::read_text("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + 6, nullptr, 10);
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = testing::read_text(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent)
      out.push_back(std::stoi(name));
  }
  return out;
}

std::uint64_t children_rss_kib(pid_t parent) {
  std::uint64_t total = 0;
  for (pid_t child : children_of(parent)) total += rss_kib(child) + children_rss_kib(child);
  return total;
}

TEST_F(Program, ScreenshotOfTheMainWindowAndIdleMemory) {
  // A user's decode thread count is replaced by the machine profile's.
  env_.push_back("BRISVANDER_DECODE_THREADS=99");
  env_.push_back("BRISVANDER_PROFILE=floor");
  env_.push_back("BRISVANDER_LINUX_LEAN_RENDER=force");
  pid_t pid = launch({}, home_ / "run.log");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_for([&] { return display_.main_window(pid).has_value(); }, 30s));
  fs::path shot = fs::path(BV_SCREENSHOT_DIR) / "desktop-main-window.png";
  fs::create_directories(shot.parent_path());
  // The page has painted once the picture holds more than the background.
  auto colours = [&]() -> long {
    std::string cmd = "import -window root '" + shot.string() + "' && convert '" + shot.string() +
                      "' -format %k info: 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return 0;
    char buf[64] = {};
    long n = std::fgets(buf, sizeof buf, p) ? std::atol(buf) : 0;
    pclose(p);
    return n;
  };
  EXPECT_TRUE(wait_for([&] { return colours() > 20; }, 30s)) << "the page never painted";
  std::cout << "screenshot of the main window: " << shot.string() << std::endl;

  std::this_thread::sleep_for(3s);  // let start-up work settle before measuring
  std::uint64_t own = rss_kib(pid), web = children_rss_kib(pid);
  std::cout << "idle resident memory with the main window open: program " << own / 1024 << " MiB, web processes "
            << web / 1024 << " MiB" << std::endl;
  EXPECT_GT(own, 0u);
  EXPECT_TRUE(running(pid));

  // The web processes inherit the environment as start-up left it.
  auto kids = children_of(pid);
  ASSERT_FALSE(kids.empty());
  std::string environ_text = testing::read_text("/proc/" + std::to_string(kids.front()) + "/environ");
  for (std::string_view set : {"BRISVANDER_DECODE_THREADS=1", "MALLOC_ARENA_MAX=2", "ORT_DISABLE_TELEMETRY=1"})
    EXPECT_NE(environ_text.find(std::string(set) + '\0'), std::string::npos) << set;
  EXPECT_NE(testing::read_text(home_ / "run.log").find("profile cores=2 ram_gb=8 embed_per_s=0 constrained=false -> "
                                                       "decode_threads=1"),
            std::string::npos);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop

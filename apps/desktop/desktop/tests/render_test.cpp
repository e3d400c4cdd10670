#include "desktop/render.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "desktop/paths.hpp"
#include "private-stores/copies.hpp"
#include "temp_dir.hpp"
#include "test-support/poll.hpp"

namespace bv::desktop {
namespace {
namespace BV_UNITY_ID {

using testing::TempDir;
using testing::write_text;

// A fixture device folder: a card, and a render node where one is asked.
void make_dri(const std::filesystem::path& dri, bool card, bool render_node) {
  std::filesystem::create_directories(dri);
  if (card) write_text(dri / "card0", "");
  if (render_node) write_text(dri / "renderD128", "");
}

struct Case {
  const char* name;
  std::optional<std::string> env;
  bool lean_flag_file;
  bool render_node;
  bool dri_exists;
  std::optional<std::string> libgl;
  std::optional<std::string> llvmpipe_marker;
  bool expect_lean;
  bool expect_cpu_painting;  // composited, painted on the CPU
};

TEST(RenderDecision, TableOverFixtureFolders) {
  const Case cases[] = {
      {"no request", std::nullopt, false, false, false, std::nullopt, std::nullopt, false, true},
      {"force always", "force", false, true, true, std::nullopt, std::nullopt, true, false},
      {"env 0 beats the flag file", "0", true, false, false, std::nullopt, std::nullopt, false, true},
      {"FORCE in capitals", "FORCE", false, false, false, std::nullopt, std::nullopt, false, true},
      {"true is no request value", "true", false, false, false, std::nullopt, std::nullopt, false, true},
      {"1 with a blank", " 1", false, false, false, std::nullopt, std::nullopt, false, true},
      {"1 with a render node", "1", false, true, true, std::nullopt, std::nullopt, false, false},
      {"1 without /dev/dri", "1", false, false, false, std::nullopt, std::nullopt, true, false},
      {"1 with dri but no render node", "1", false, false, true, std::nullopt, std::nullopt, true, false},
      {"1 with LIBGL_ALWAYS_SOFTWARE=1", "1", false, true, true, "1", std::nullopt, true, false},
      {"LIBGL true", "1", false, true, true, "true", std::nullopt, true, false},
      {"LIBGL TRUE is no sign", "1", false, true, true, "TRUE", std::nullopt, false, false},
      {"LIBGL yes is no sign", "1", false, true, true, "yes", std::nullopt, false, false},
      {"flag file asks for 1", std::nullopt, true, false, false, std::nullopt, std::nullopt, true, false},
      {"empty env falls back to the flag", "", true, false, false, std::nullopt, std::nullopt, true, false},
      {"current marker with a line end", "1", false, true, true, std::nullopt, "0.11.1\nboot b1\n", true, false},
      {"marker of an earlier version", "1", false, true, true, std::nullopt, "0.10.0\nboot b1", false, false},
      {"marker of another boot or display", "1", false, true, true, std::nullopt, "0.11.1\nboot b2", false, false},
      {"marker of the version alone", "1", false, true, true, std::nullopt, "0.11.1", false, false},
      {"no request with a render node", std::nullopt, false, true, true, std::nullopt, std::nullopt, false, false},
      {"no request, current marker", std::nullopt, false, true, true, std::nullopt, "0.11.1\nboot b1", false, true},
      {"no request, LIBGL_ALWAYS_SOFTWARE=1", std::nullopt, false, true, true, "1", std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto data = dir / "data";
    std::filesystem::create_directories(data);
    auto dri = dir / "dri";
    if (c.dri_exists || c.render_node) make_dri(dri, c.dri_exists, c.render_node);
    if (c.lean_flag_file) write_text(data / "linux-lean-flag", "");
    if (c.llvmpipe_marker) write_text(data / "linux-llvmpipe", *c.llvmpipe_marker);
    RenderInputs in{c.env, data, dri, c.libgl, "0.11.1", std::nullopt, std::nullopt, "boot b1"};
    EXPECT_EQ(lean_rendering_applies(in), c.expect_lean);
    EXPECT_EQ(cpu_painting_applies(in), c.expect_cpu_painting);
  }
}

// Where software rendering is likely the pages are not composited, asked for
// lean rendering or not: compositing on the CPU kept the composited layers in
// the web process for no gain in speed. Only lean rendering limits the arenas.
TEST(RenderDecision, EachModeSetsItsVariables) {
  TempDir dir;
  make_dri(dir / "dri", false, true);
  const RenderInputs hardware{std::nullopt, std::nullopt, dir / "dri", std::nullopt, "0.11.1", std::nullopt,
                              std::nullopt, ""};
  const RenderInputs software{std::nullopt, std::nullopt, dir / "missing-dri", std::nullopt, "0.11.1", std::nullopt,
                              std::nullopt, ""};
  RenderInputs lean = hardware;
  lean.lean_env = "force";
  using V = std::vector<RenderVariable>;
  EXPECT_EQ(render_environment(hardware), V{});
  // Nothing draws with GL there, so neither GTK nor WebKit is let load Mesa.
  EXPECT_EQ(render_environment(software),
            (V{{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"},
               {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
               {"GDK_GL", "disable"},
               {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
               {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null"}}));
  // On Wayland WebKit keeps its render device: without one, every web view
  // after the process's first gets a page of a wrong size.
  RenderInputs on_wayland = software;
  on_wayland.wayland = true;
  EXPECT_EQ(render_environment(on_wayland),
            (V{{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"},
               {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
               {"GDK_GL", "disable"},
               {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}}));
  // A user who composites there keeps GL and the render device.
  RenderInputs composited = software;
  composited.compositing_env = "0";
  EXPECT_EQ(render_environment(composited),
            (V{{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"}, {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}));
  EXPECT_EQ(render_environment(lean), (V{{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}, {"MALLOC_ARENA_MAX", "2"}}));
}

// The start-up decision and the watchdog's marker update as one launch makes
// them, in a child of its own: the environment it starts with, a render node
// or none, a marker of this version or none, then the watchdog's verdict.
struct LaunchCase {
  const char* name;
  std::optional<std::string> lean;             // BRISVANDER_LINUX_LEAN_RENDER
  std::optional<std::string> libgl;            // LIBGL_ALWAYS_SOFTWARE
  std::optional<std::string> user_compositing; // WEBKIT_DISABLE_COMPOSITING_MODE
  std::optional<std::string> user_cpu;         // WEBKIT_SKIA_ENABLE_CPU_RENDERING
  std::optional<std::string> user_arenas;      // MALLOC_ARENA_MAX
  bool render_node;
  bool marker;
  LlvmpipeVerdict verdict;
  // What the launch ends with: the three variables ("-" unset) and the marker.
  const char* compositing;
  const char* cpu;
  const char* arenas;
  bool marker_after;
  // The verdict a machine that renders in software gives instead: Llvmpipe
  // where the pages were composited, Hardware where not (uncomposited pages
  // start no rasterizer thread).
  bool software_machine = false;
  const char* display = ":0";  // the X display it runs on, in the boot dir / "boot_id" names
  // XDG_SESSION_TYPE: a launch at login often starts without it.
  std::optional<std::string> session_type = "x11";
};

std::string launch_and_judge(const LaunchCase& c, const TempDir& dir) {
  auto report = dir / "report";
  pid_t child = fork();
  if (child == 0) {
    auto put = [](const char* name, const std::optional<std::string>& value) {
      if (value) setenv(name, value->c_str(), 1);
      else unsetenv(name);
    };
    put("BRISVANDER_LINUX_LEAN_RENDER", c.lean);
    put("LIBGL_ALWAYS_SOFTWARE", c.libgl);
    put("WEBKIT_DISABLE_COMPOSITING_MODE", c.user_compositing);
    put("WEBKIT_SKIA_ENABLE_CPU_RENDERING", c.user_cpu);
    put("MALLOC_ARENA_MAX", c.user_arenas);
    setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    put("XDG_SESSION_TYPE", c.session_type);
    setenv("DISPLAY", c.display, 1);
    unsetenv("WAYLAND_DISPLAY");
    auto data = app_data_dir_path();
    if (!data) _exit(2);
    // Made by the program's claim before a page ever runs.
    std::filesystem::create_directories(*data);
    if (c.marker) {
      RenderInputs judged;
      judged.version = frontend_package_version();
      judged.judged_under = judging_conditions(dir / "boot_id");
      write_text(*data / "linux-llvmpipe", llvmpipe_marker_text(judged));
    }
    decide_linux_render_mode(dir / "dri", dir / "boot_id");
    auto verdict = c.verdict;
    if (c.software_machine) {
      const char* off = std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE");
      verdict = off && *off && std::string_view(off) != "0" ? LlvmpipeVerdict::Hardware : LlvmpipeVerdict::Llvmpipe;
    }
    record_llvmpipe_marker(*data, verdict, watchdog_marker_text(), watchdog_judgement());
    auto get = [](const char* name) { const char* v = std::getenv(name); return std::string(v ? v : "-"); };
    write_text(report, get("WEBKIT_DISABLE_COMPOSITING_MODE") + " " + get("WEBKIT_SKIA_ENABLE_CPU_RENDERING") + " " +
                           get("MALLOC_ARENA_MAX") + " " +
                           (std::filesystem::exists(*data / "linux-llvmpipe") ? "marker" : "none"));
    _exit(0);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "the child failed";
  return testing::read_text(report);
}

// One launch's decision in a child of its own, with the given environment;
// answers the named variables as it left them ("-" unset).
std::string decide_and_read(const std::vector<std::pair<const char*, const char*>>& env, const TempDir& dir,
                            const std::vector<const char*>& names) {
  auto report = dir / "report";
  pid_t child = fork();
  if (child == 0) {
    for (const char* name : {"BRISVANDER_LINUX_LEAN_RENDER", "LIBGL_ALWAYS_SOFTWARE", "WEBKIT_DISABLE_COMPOSITING_MODE",
                             "WEBKIT_SKIA_ENABLE_CPU_RENDERING", "GDK_GL", "WEBKIT_DISABLE_DMABUF_RENDERER",
                             "WEBKIT_WEB_RENDER_DEVICE_FILE"})
      unsetenv(name);
    // An X11 display and no compositor's socket, unless the row says otherwise.
    for (const char* name : {"GDK_BACKEND", "WAYLAND_DISPLAY", "WAYLAND_SOCKET"}) unsetenv(name);
    setenv("DISPLAY", ":0", 1);
    setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    for (const auto& [name, value] : env) setenv(name, value, 1);
    setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    decide_linux_render_mode(dir / "dri", dir / "boot_id");
    std::string out;
    for (const char* name : names) {
      const char* v = std::getenv(name);
      out += std::string(out.empty() ? "" : " ") + (v ? v : "-");
    }
    write_text(report, out);
    _exit(0);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "the child failed";
  return testing::read_text(report);
}

// A Unix socket bound at the path (abstract where it begins with '@'), as a
// server's: listening, or left behind by a server that is gone.
class ServerSocket {
 public:
  ServerSocket(const std::string& path, bool listening) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
    if (path.starts_with('@')) address.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        (listening && ::listen(fd_, 4) != 0))
      ADD_FAILURE() << path;
  }
  ~ServerSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  ServerSocket(const ServerSocket&) = delete;
  ServerSocket& operator=(const ServerSocket&) = delete;

 private:
  int fd_ = -1;
};

// Which display the toolkit opens is told before it opens one, as GTK
// chooses: the backends GDK_BACKEND lists in order, each until one opens;
// Wayland where a compositor answers on its socket, X11 where DISPLAY's
// server answers.
TEST(RenderDecision, TheToolkitsDisplayIsToldBeforeItOpensOne) {
  TempDir dir;
  const ServerSocket compositor(dir / "wayland-0", true);
  const ServerSocket gone(dir / "wayland-1", false);
  write_text(dir / "not-a-socket", "");
  const std::string runtime = dir.path().string();
  const std::string absolute = (dir / "wayland-0").string();
  // An X server's socket of the test's own, and a display no server has.
  const int x_number = 7000 + static_cast<int>(::getpid() % 1000);
  const ServerSocket x_server("@/tmp/.X11-unix/X" + std::to_string(x_number), true);
  const std::string x = ":" + std::to_string(x_number) + ".0";
  const std::string x_gone = ":" + std::to_string(x_number + 1000);
  // A descriptor handed in, and a number that is none.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const std::string handed = std::to_string(pair[0]);
  const int closed = ::dup(pair[1]);
  ASSERT_GE(closed, 0);
  ::close(closed);
  const std::string not_open = std::to_string(closed);
  struct Row {
    const char* name;
    DisplayVariables v;
    bool wayland;
  };
  const Row rows[] = {
      {"the default socket in the runtime folder", {std::nullopt, std::nullopt, std::nullopt, runtime, x}, true},
      {"a socket named by its path", {std::nullopt, absolute, std::nullopt, std::nullopt, x}, true},
      {"a socket handed in", {std::nullopt, std::nullopt, handed, std::nullopt, x}, true},
      {"a handed-in number that is no descriptor", {std::nullopt, std::nullopt, not_open, runtime, x}, false},
      {"a handed-in word that is no number", {std::nullopt, std::nullopt, handed + "x", runtime, x}, false},
      {"no socket under the name", {std::nullopt, "wayland-9", std::nullopt, runtime, x}, false},
      {"a socket its compositor left", {std::nullopt, "wayland-1", std::nullopt, runtime, x}, false},
      {"a socket its compositor left, named by its path",
       {std::nullopt, (dir / "wayland-1").string(), std::nullopt, std::nullopt, x},
       false},
      {"a file that is no socket", {std::nullopt, "not-a-socket", std::nullopt, runtime, x}, false},
      {"an empty name", {std::nullopt, "", std::nullopt, runtime, x}, false},
      {"a runtime folder that is no path", {std::nullopt, std::nullopt, std::nullopt, "run", x}, false},
      {"no runtime folder", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, x}, false},
      {"X11 asked for", {"x11", std::nullopt, std::nullopt, runtime, x}, false},
      {"X11 asked for, with no display", {"x11", std::nullopt, std::nullopt, runtime, std::nullopt}, false},
      {"X11 first, with no display", {"x11,wayland", std::nullopt, std::nullopt, runtime, std::nullopt}, true},
      {"X11 first, with a display", {"x11,wayland", std::nullopt, std::nullopt, runtime, x}, false},
      {"X11 first, with a display whose server is gone", {"x11,wayland", std::nullopt, std::nullopt, runtime, x_gone},
       true},
      {"X11 first, on another host", {"x11,wayland", std::nullopt, std::nullopt, runtime, "build-box:0"}, false},
      {"a name with a space GTK does not know", {"wayland ,x11", std::nullopt, std::nullopt, runtime, x}, false},
      {"Wayland asked for", {"wayland", std::nullopt, std::nullopt, runtime, x}, true},
      {"Wayland first, its compositor gone", {"wayland,x11", "wayland-1", std::nullopt, runtime, x}, false},
      {"any backend", {"*", std::nullopt, std::nullopt, runtime, x}, true},
      {"an empty list is any", {"", std::nullopt, std::nullopt, runtime, x}, true},
      {"another backend alone", {"broadway", std::nullopt, std::nullopt, runtime, x}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(toolkit_opens_wayland(r.v), r.wayland);
  }
  ::close(pair[0]);
  ::close(pair[1]);
}

// Where a launch paints on the CPU uncomposited it turns GL, dmabuf and the
// render device off, each where the user left it unset.
TEST(RenderDecision, ALaunchPaintingOnTheCpuTurnsGlOffWhereTheUserLeftItUnset) {
  struct Row {
    const char* name;
    bool render_node;
    std::vector<std::pair<const char*, const char*>> env;
    const char* expect;
    bool compositor = false;  // a compositor's socket, "wayland-0" in the runtime folder
  };
  const Row rows[] = {
      {"no render node", false, {}, "disable 1 /dev/null"},
      // Where WebKit has no render device there, its second web view gets a wrong size.
      {"no render node, on Wayland", false, {}, "disable 1 -", true},
      {"no render node, the user's GL and render device stand",
       false,
       {{"GDK_GL", "egl"}, {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/renderD128"}},
       "egl 1 /dev/dri/renderD128"},
      {"no render node, the user composites", false, {{"WEBKIT_DISABLE_COMPOSITING_MODE", "0"}}, "- - -"},
      {"a render node", true, {}, "- - -"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir dir;
    make_dri(dir / "dri", true, r.render_node);
    std::optional<ServerSocket> compositor;
    if (r.compositor) compositor.emplace(dir / "wayland-0", true);
    const std::vector<const char*> names{"GDK_GL", "WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_WEB_RENDER_DEVICE_FILE"};
    EXPECT_EQ(decide_and_read(r.env, dir, names), r.expect);
  }
}

// The variables a launch set for itself stay out of what it opens for the
// user: a file's default application sees the user's own values only.
TEST(RenderDecision, AProgramOpenedForTheUserGetsNoneOfTheLaunchsOwnRenderVariables) {
  TempDir dir;
  std::filesystem::create_directories(dir / "dri");  // no render node: painted on the CPU
  std::filesystem::create_directories(dir / "bin");
  // It names itself first, so that the launch can wait until it has ended
  // and been reaped, not only until it has written what it saw.
  write_text(dir / "bin" / "xdg-open",
             "#!/bin/sh\necho $$ > \"$0.pid.tmp\" && mv \"$0.pid.tmp\" \"$0.pid\"\n"
             "env > \"$0.env.tmp\" && mv \"$0.env.tmp\" \"$0.env\"\n");
  ::chmod((dir / "bin" / "xdg-open").c_str(), 0755);
  const auto seen = dir / "bin" / "xdg-open.env";
  pid_t child = fork();
  if (child == 0) {
    for (const char* name : {"BRISVANDER_LINUX_LEAN_RENDER", "LIBGL_ALWAYS_SOFTWARE", "WEBKIT_DISABLE_COMPOSITING_MODE",
                             "WEBKIT_SKIA_ENABLE_CPU_RENDERING", "GDK_GL", "WEBKIT_DISABLE_DMABUF_RENDERER"})
      unsetenv(name);
    setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/renderD128", 1);  // the user's own
    setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    setenv("PATH", ((dir / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    decide_linux_render_mode(dir / "dri", dir / "boot_id");
    if (std::getenv("GDK_GL") == nullptr) _exit(3);  // the launch itself paints on the CPU
    if (!private_stores::open_with_default_app(dir / "copy.txt")) _exit(4);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    if (!bv::testing::poll_until([&] { return std::filesystem::exists(seen); }, deadline)) _exit(5);
    // The opener is this launch's child, reaped by its own thread: once the
    // pid is gone it has ended and been reaped here, not left to init.
    const pid_t opener = static_cast<pid_t>(std::stol(testing::read_text(dir / "bin" / "xdg-open.pid")));
    _exit(bv::testing::poll_until([&] { return ::kill(opener, 0) != 0; }, deadline) ? 0 : 6);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::string env = "\n" + testing::read_text(seen);
  for (const char* name : {"GDK_GL=", "WEBKIT_DISABLE_DMABUF_RENDERER=", "WEBKIT_DISABLE_COMPOSITING_MODE=",
                           "WEBKIT_SKIA_ENABLE_CPU_RENDERING="})
    EXPECT_EQ(env.find(std::string("\n") + name), std::string::npos) << name;
  EXPECT_NE(env.find("\nWEBKIT_WEB_RENDER_DEVICE_FILE=/dev/dri/renderD128\n"), std::string::npos);
  EXPECT_NE(env.find("\nXDG_DATA_HOME="), std::string::npos);
}

// A render node this session cannot open (another seat's, a remote
// session's) renders nothing here: the pages are painted on the CPU.
TEST(RenderDecision, ARenderNodeThatCannotBeOpenedCountsAsNone) {
  TempDir dir;
  std::filesystem::create_directories(dir / "dri");
  std::filesystem::create_symlink(dir / "gone", dir / "dri" / "renderD128");
  const RenderInputs in{std::nullopt, std::nullopt, dir / "dri", std::nullopt, "0.11.1",
                        std::nullopt, std::nullopt, ""};
  EXPECT_TRUE(cpu_painting_applies(in));
  write_text(dir / "gone", "");
  EXPECT_FALSE(cpu_painting_applies(in));
}

// Whether a render node may be used is asked without opening it: an open
// wakes a sleeping discrete GPU on a hybrid laptop, at every launch.
TEST(RenderDecision, TheRenderNodeCheckOpensNoNode) {
  TempDir dir;
  make_dri(dir / "dri", false, true);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (dir / "dri" / "renderD128").c_str(), IN_OPEN), 0);
  const RenderInputs in{std::nullopt, std::nullopt, dir / "dri", std::nullopt, "0.11.1",
                        std::nullopt, std::nullopt, ""};
  EXPECT_FALSE(cpu_painting_applies(in));
  // inotify queues the event before the open returns: none queued, none made.
  alignas(inotify_event) char buf[4096];
  EXPECT_LT(::read(watch, buf, sizeof buf), 0);
  EXPECT_EQ(errno, EAGAIN);
  ::close(watch);
}

// A marker holds for the boot and the display session it was judged under:
// after a reboot (a driver mended) or from another display (a remote
// session's software rendering) a launch composites and judges again.
TEST(RenderDecision, AMarkerHoldsOnlyForTheBootAndTheDisplayItWasJudgedUnder) {
  TempDir dir;
  make_dri(dir / "dri", false, true);
  std::filesystem::create_directories(dir / std::string(kAppIdentifier));
  write_text(dir / "boot_id", "boot-a\n");
  const auto no = std::nullopt;
  const LaunchCase software{"software rasterizer", no, no, no, no, no, true, false,
                            LlvmpipeVerdict::Undecided, "", "", "", false, true};
  const LaunchCase gpu{"GPU", no, no, no, no, no, true, false, LlvmpipeVerdict::Hardware, "", "", "", false};
  LaunchCase remote = gpu;
  remote.display = ":10";
  LaunchCase at_login = gpu;
  at_login.session_type = std::nullopt;
  std::vector<std::string> seen;
  seen.push_back(launch_and_judge(software, dir));
  seen.push_back(launch_and_judge(gpu, dir));  // held: uncomposited, no sign either way
  write_text(dir / "boot_id", "boot-b\n");
  seen.push_back(launch_and_judge(gpu, dir));  // another boot: judged again
  seen.push_back(launch_and_judge(software, dir));
  seen.push_back(launch_and_judge(remote, dir));  // another display: judged again
  seen.push_back(launch_and_judge(software, dir));
  seen.push_back(launch_and_judge(at_login, dir));  // the same display without the session type: held
  EXPECT_EQ(seen, (std::vector<std::string>{"- - - marker", "1 1 - marker", "- - - none", "- - - marker",
                                            "- - - none", "- - - marker", "1 1 - marker"}));
}

TEST(RenderDecision, ALaunchSetsWhatItFindsAndItsWatchdogJudgesWhereTheProgramChose) {
  using enum LlvmpipeVerdict;
  const auto no = std::nullopt;
  const LaunchCase cases[] = {
      {"GPU machine, nothing set", no, no, no, no, no, true, false, Hardware, "-", "-", "-", false},
      {"GPU machine seen on llvmpipe: marker written", no, no, no, no, no, true, false, Llvmpipe, "-", "-", "-", true},
      {"marker current, compositing off by the program, Hardware: no sign uncomposited, marker kept", no, no, no, no,
       no, true, true, Hardware, "1", "1", "-", true},
      {"marker current, compositing off by the program, Llvmpipe: marker kept", no, no, no, no, no, true, true, Llvmpipe,
       "1", "1", "-", true},
      {"an empty compositing value is the program's to set", no, no, "", no, no, true, true, Hardware, "1", "1", "-",
       true},
      {"the user's compositing off stands, and the marker with it", no, no, "1", no, no, true, true, Hardware, "1", "1",
       "-", true},
      {"the user's compositing off on a GPU machine: no marker written", no, no, "yes", no, no, true, false, Llvmpipe,
       "yes", "-", "-", false},
      {"the user's WEBKIT_DISABLE_COMPOSITING_MODE=0 stands and composites: judged", no, no, "0", no, no, true, true,
       Hardware, "0", "1", "-", false},
      {"the user's GPU painting keeps compositing on", no, no, no, "0", no, false, false, Llvmpipe, "-", "0", "-", true},
      {"the user's CPU painting stands", no, no, no, "1", no, false, false, Hardware, "1", "1", "-", false},
      {"LIBGL_ALWAYS_SOFTWARE=1", no, "1", no, no, no, true, false, Hardware, "1", "1", "-", false},
      {"no render node", no, no, no, no, no, false, false, Hardware, "1", "1", "-", false},
      {"lean rendering forced: the marker is left", "force", no, no, no, no, true, true, Hardware, "1", "-", "2", true},
      {"lean rendering asked where software is likely, the user's arena limit stands", "1", no, no, no, "8", false,
       false, Llvmpipe, "1", "-", "8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    make_dri(dir / "dri", true, c.render_node);
    auto data = dir / std::string(kAppIdentifier);
    std::filesystem::create_directories(data);
    EXPECT_EQ(launch_and_judge(c, dir), std::string(c.compositing) + " " + c.cpu + " " + c.arenas + " " +
                                            (c.marker_after ? "marker" : "none"));
  }
}

// A machine with a render node that renders in software: once its first
// launch was seen on the rasterizer, every later launch stays uncomposited,
// though its uncomposited pages show no rasterizer thread.
TEST(RenderDecision, AMachineSeenRenderingInSoftwareStaysUncompositedAtEveryLaterLaunch) {
  TempDir dir;
  make_dri(dir / "dri", false, true);
  std::filesystem::create_directories(dir / std::string(kAppIdentifier));
  const auto no = std::nullopt;
  const LaunchCase launch{"render node, software rasterizer", no, no, no, no, no, true, false,
                          LlvmpipeVerdict::Undecided, "", "", "", false, true};
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) seen.push_back(launch_and_judge(launch, dir));
  EXPECT_EQ(seen, (std::vector<std::string>{"- - - marker", "1 1 - marker", "1 1 - marker", "1 1 - marker"}));
}

TEST(RenderDecision, NoDataFolderLeavesOnlyTheEnvironment) {
  TempDir dir;
  RenderInputs in{std::nullopt, std::nullopt, dir / "missing-dri", std::nullopt, "0.11.1", std::nullopt, std::nullopt,
                  ""};
  EXPECT_FALSE(lean_request(in).has_value());
  in.lean_env = "force";
  EXPECT_TRUE(lean_rendering_applies(in));
}

TEST(RenderDecision, DataFolderFollowsXdgRules) {
  testing::ScopedEnv home("HOME", "/home/u");
  {
    testing::ScopedEnv xdg("XDG_DATA_HOME", "relative/data");
    EXPECT_EQ(app_data_dir_path(), std::filesystem::path("/home/u/.local/share") / kAppIdentifier);
  }
  {
    testing::ScopedEnv xdg("XDG_DATA_HOME", "/x/data");
    EXPECT_EQ(app_data_dir_path(), std::filesystem::path("/x/data") / kAppIdentifier);
  }
  testing::ScopedEnv xdg("XDG_DATA_HOME", nullptr);
  testing::ScopedEnv no_home("HOME", nullptr);
  EXPECT_FALSE(app_data_dir_path().has_value());
}

TEST(LlvmpipeScan, TreeWithWebProcessAndRasterizerThread) {
  TempDir proc;
  auto add = [&](unsigned pid, unsigned ppid, std::string comm, std::vector<std::string> threads) {
    write_text(proc / std::to_string(pid) / "stat", std::to_string(pid) + " (" + comm + ") S " + std::to_string(ppid) +
                                                        " 1 1 0");
    for (std::size_t i = 0; i < threads.size(); ++i)
      write_text(proc / std::to_string(pid) / "task" / std::to_string(pid * 10 + i) / "comm", threads[i] + "\n");
  };
  add(100, 1, "brisvander", {"brisvander"});
  add(200, 100, "WebKitWebProcess", {"WebKitWebProces"});
  add(300, 1, "WebKitWebProcess", {"llvmpipe-0"});  // not ours
  write_text(proc / "self" / "stat", "junk");
  EXPECT_EQ(scan_webkit_llvmpipe(proc.path(), 100), LlvmpipeVerdict::Hardware);
  add(201, 200, "WebKitWebProc (x)", {"llvmpipe-3"});  // a grandchild with a ')' in its name
  EXPECT_EQ(scan_webkit_llvmpipe(proc.path(), 100), LlvmpipeVerdict::Llvmpipe);
  EXPECT_EQ(scan_webkit_llvmpipe(proc.path(), 999), LlvmpipeVerdict::Undecided);
  EXPECT_EQ(scan_webkit_llvmpipe(proc / "missing", 100), LlvmpipeVerdict::Undecided);
}

TEST(LlvmpipeMarker, WrittenRemovedOrLeftAlone) {
  TempDir dir;
  auto data = dir / "data";
  std::filesystem::create_directories(data);
  using enum MarkerJudgement;
  record_llvmpipe_marker(data, LlvmpipeVerdict::Llvmpipe, "0.11.1", Judges);
  EXPECT_EQ(testing::read_text(data / "linux-llvmpipe"), "0.11.1");
  EXPECT_EQ(testing::file_mode(data / "linux-llvmpipe"), 0600u);
  record_llvmpipe_marker(data, LlvmpipeVerdict::Hardware, "0.11.1", Leaves);  // the user's compositing off: untouched
  record_llvmpipe_marker(data, LlvmpipeVerdict::Hardware, "0.11.1", RenewsOnly);  // uncomposited: no sign
  record_llvmpipe_marker(data, LlvmpipeVerdict::Undecided, "0.11.1", Judges);
  EXPECT_TRUE(std::filesystem::exists(data / "linux-llvmpipe"));
  record_llvmpipe_marker(data, LlvmpipeVerdict::Hardware, "0.11.1", Judges);
  EXPECT_FALSE(std::filesystem::exists(data / "linux-llvmpipe"));
  record_llvmpipe_marker(data, LlvmpipeVerdict::Llvmpipe, "0.11.2", RenewsOnly);
  EXPECT_EQ(testing::read_text(data / "linux-llvmpipe"), "0.11.2");
  record_llvmpipe_marker(data, LlvmpipeVerdict::Llvmpipe, "0.11.3", Leaves);
  EXPECT_EQ(testing::read_text(data / "linux-llvmpipe"), "0.11.2");
  // The data folder deleted under the running program is not made again around the marker.
  std::filesystem::remove_all(data);
  record_llvmpipe_marker(data, LlvmpipeVerdict::Llvmpipe, "0.11.3", Judges);
  EXPECT_FALSE(std::filesystem::exists(data));
}

TEST(LeanFlag, CreateRemoveAndNoDataFolder) {
  TempDir dir;
  testing::ScopedEnv xdg("XDG_DATA_HOME", dir.path().c_str());
  auto flag = dir / std::string(kAppIdentifier) / "linux-lean-flag";
  std::filesystem::create_directories(flag.parent_path());
  ASSERT_TRUE(set_linux_lean_flag(true));
  EXPECT_TRUE(std::filesystem::exists(flag));
  ASSERT_TRUE(set_linux_lean_flag(false));
  EXPECT_FALSE(std::filesystem::exists(flag));
  EXPECT_TRUE(set_linux_lean_flag(false));  // already off
  // The data folder deleted under the running program: refused, and not made again.
  std::filesystem::remove_all(flag.parent_path());
  EXPECT_FALSE(set_linux_lean_flag(true));
  EXPECT_FALSE(std::filesystem::exists(flag.parent_path()));
  testing::ScopedEnv no_xdg("XDG_DATA_HOME", nullptr);
  testing::ScopedEnv no_home("HOME", nullptr);
  EXPECT_EQ(set_linux_lean_flag(true).error(), "no data folder");
}

TEST(FrontendVersion, IsTheProgramVersion) { EXPECT_EQ(frontend_package_version(), app_version()); }

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop

// The program itself with BRISVANDER_LEAK_TEST_CYCLES=2 under the display:
// the five lines in order, two main windows torn down as seen from the X
// server, and a main window open at the end.
#include <gtest/gtest.h>
// After gtest: X11 defines None and Bool as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <set>

#include "desktop/paths.hpp"
#include "main_window_title.hpp"
#include "program_run.hpp"
#include "temp_dir.hpp"

namespace bv::desktop {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;

// The viewable main windows that the process owns.
std::set<::Window> program_main_windows(::Display* d, ::Window w, pid_t pid) {
  std::set<::Window> out;
  ::Window root, parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return out;
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  for (unsigned i = 0; i < n; ++i) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    long owner = -1;
    if (XGetWindowProperty(d, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data && count == 1)
      owner = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    XWindowAttributes attrs{};
    char* name = nullptr;
    if (owner == pid && XGetWindowAttributes(d, children[i], &attrs) && attrs.map_state == IsViewable &&
        attrs.width > 100 && XFetchName(d, children[i], &name) && name) {
      if (testing::is_main_window_title(name)) out.insert(children[i]);
    }
    if (name) XFree(name);
    out.merge(program_main_windows(d, children[i], pid));
  }
  if (children) XFree(children);
  return out;
}

TEST(LeakTestProgram, TwoCyclesPrintFiveLinesAndLeaveTheMainWindowOpen) {
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    GTEST_SKIP() << "needs a display and a session bus (run under xvfb-run -a dbus-run-session)";
  ::Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  // Windows come and go while we look: an error fails only that request.
  XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });

  testing::TempDir home;
  testing::ProgramRun program(BV_BRISVANDER_BINARY, home.path(), {"BRISVANDER_LEAK_TEST_CYCLES=2"});
  ASSERT_TRUE(program);
  std::string output;
  std::vector<std::string> leak_lines;
  std::set<::Window> seen;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < deadline &&
         (leak_lines.empty() || !leak_lines.back().starts_with("leak-test: completed"))) {
    if (auto line = program.next_line(50ms)) {
      output += *line + "\n";
      if (line->starts_with("leak-test")) leak_lines.push_back(*line);
    }
    XSync(display, False);
    seen.merge(program_main_windows(display, DefaultRootWindow(display), program.pid()));
  }
  const std::vector<std::string> expected = {"leak-test cycle 1/2: closing", "leak-test cycle 1/2: recreating",
                                             "leak-test cycle 2/2: closing", "leak-test cycle 2/2: recreating",
                                             "leak-test: completed 2 cycles"};
  EXPECT_EQ(leak_lines, expected) << output;

  std::set<::Window> open;
  for (int i = 0; i < 100 && open.empty(); ++i, std::this_thread::sleep_for(50ms)) {
    XSync(display, False);
    open = program_main_windows(display, DefaultRootWindow(display), program.pid());
  }
  ASSERT_EQ(open.size(), 1u) << output;
  // The first window and the one of cycle 1 were torn down; cycle 2's is open.
  EXPECT_EQ(seen.size(), 3u) << output;
  EXPECT_TRUE(seen.contains(*open.begin()));
  XCloseDisplay(display);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop

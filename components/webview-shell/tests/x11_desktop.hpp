#pragma once
// Shared by the tests that look at real windows on the virtual X display:
// a window manager of their own (openbox), so that minimising and keeping
// above are honoured, and what the X server says about a window. Include it
// after gtest: Xlib defines None, Bool and Status as macros.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gui_support.hpp"
#include "test-support/helper_spawn.hpp"

namespace bv::webview_shell::testing {

class X11Desktop {
 public:
  // Opens its own connection and starts openbox unless a window manager
  // already runs on the display. Held for a test suite: other tests of the
  // same program expect the display without one.
  X11Desktop() {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return;
    if (!wm_running()) {
      // Its configuration is a copy of the system's, in a file of its own:
      // place_titled() adds to it.
      std::vector<std::string> argv{"openbox", "--sm-disable"};
      if (make_config()) argv.insert(argv.end(), {"--config-file", config_.string()});
      // It dies with the test program and holds none of its descriptors.
      wm_ = bv::testing::spawn_helper(bv::testing::HelperSpawn(argv));
      if (wm_ < 0) wm_ = 0;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (wm_ > 0 && !wm_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // openbox names itself on the root window before it answers map
      // requests; one asked too early stays unmapped. A window of our own,
      // taken on, shows it answers.
      if (wm_ > 0) wait_until_managing(deadline);
    }
  }
  ~X11Desktop() {
    bv::testing::end_helper(wm_, false);
    if (display_) XCloseDisplay(display_);
    std::error_code ignored;
    if (!config_.empty()) std::filesystem::remove_all(config_.parent_path(), ignored);
  }
  X11Desktop(const X11Desktop&) = delete;
  X11Desktop& operator=(const X11Desktop&) = delete;

  bool ready() { return display_ && wm_running(); }

  void wait_until_managing(std::chrono::steady_clock::time_point deadline) {
    const ::Window probe = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 10, 10, 0, 0, 0);
    XMapWindow(display_, probe);
    XSync(display_, False);
    while (!managed(probe) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    XDestroyWindow(display_, probe);
    XSync(display_, False);
  }

  static ::Window xid(GtkWindow* window) {
    GdkWindow* gdk = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
    return gdk && GDK_IS_X11_WINDOW(gdk) ? gdk_x11_window_get_xid(gdk) : 0;
  }

  // The atoms of _NET_WM_STATE, by name.
  std::vector<std::string> net_states(::Window w) {
    std::vector<std::string> out;
    for (unsigned long atom : property_values(w, "_NET_WM_STATE", XA_ATOM)) {
      char* name = XGetAtomName(display_, atom);
      if (name) out.emplace_back(name);
      XFree(name);
    }
    return out;
  }
  bool has_state(::Window w, std::string_view state) {
    for (const auto& s : net_states(w))
      if (s == state) return true;
    return false;
  }
  // The window manager has taken the window on (it sets WM_STATE then).
  bool managed(::Window w) { return !property_values(w, "WM_STATE", AnyPropertyType).empty(); }
  bool kept_above(::Window w) { return has_state(w, "_NET_WM_STATE_ABOVE"); }
  bool minimised(::Window w) { return has_state(w, "_NET_WM_STATE_HIDDEN"); }

  // The rectangles of the window's input shape; none while clicks pass through.
  int input_rectangles(::Window w) {
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(display_, w, ShapeInput, &count, &ordering);
    if (rects) XFree(rects);
    return count;
  }

  // The minimum size of WM_NORMAL_HINTS, when the window gives one.
  std::optional<std::pair<int, int>> min_size(::Window w) {
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(display_, w, &hints, &supplied) || !(hints.flags & PMinSize)) return std::nullopt;
    return std::pair{hints.min_width, hints.min_height};
  }

  // The size of the window as the X server has it.
  std::pair<int, int> size(::Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(display_, w, &a);
    return {a.width, a.height};
  }

  // The WM_HINTS input field: false when the window takes no focus.
  bool accepts_input(::Window w) {
    XWMHints* hints = XGetWMHints(display_, w);
    bool accepts = !hints || !(hints->flags & InputHint) || hints->input;
    if (hints) XFree(hints);
    return accepts;
  }

  ::Window active_window() {
    auto v = property_values(DefaultRootWindow(display_), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    return v.empty() ? 0 : static_cast<::Window>(v.front());
  }

  // The first desktop's work area as the window manager publishes it: x, y, width, height.
  std::vector<unsigned long> work_area() {
    return property_values(DefaultRootWindow(display_), "_NET_WORKAREA", XA_CARDINAL);
  }
  // The decorations the window manager drew around the window: left, right, top, bottom.
  std::vector<unsigned long> frame_extents(::Window w) { return property_values(w, "_NET_FRAME_EXTENTS", XA_CARDINAL); }
  // Where the window's top left corner lies on the root window.
  std::pair<int, int> root_position(::Window w) {
    int x = 0, y = 0;
    ::Window child = 0;
    XSync(display_, False);
    XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return {x, y};
  }

  // From now on openbox puts a new window titled `title` with its frame's top
  // left corner at (x, y), on the screen or not, as a window manager may do;
  // with no title, back to its own placement. False where the window manager
  // is not the openbox started here.
  bool place_titled(const std::string& title = {}, int x = 0, int y = 0) {
    if (wm_ <= 0 || config_.empty()) return false;
    std::string text = system_config_;
    const std::string opening = "<applications>";
    const auto at = text.find(opening);
    if (at == std::string::npos) return false;
    if (!title.empty()) {
      std::ostringstream rule;
      rule << "\n<application title=\"" << title << "\"><position force=\"yes\"><x>" << x << "</x><y>" << y
           << "</y></position></application>\n";
      text.insert(at + opening.size(), rule.str());
    }
    if (!(std::ofstream(config_, std::ios::trunc) << text)) return false;
    // openbox names its configuration on the root once it has read it: gone
    // first, it is back when the new one holds.
    const ::Window root = DefaultRootWindow(display_);
    const Atom named = XInternAtom(display_, "_OB_CONFIG_FILE", False);
    XDeleteProperty(display_, root, named);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = root;
    e.xclient.message_type = XInternAtom(display_, "_OB_CONTROL", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 1;  // read the configuration again
    XSendEvent(display_, root, False, SubstructureNotifyMask | SubstructureRedirectMask, &e);
    XSync(display_, False);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (property_bytes(root, "_OB_CONFIG_FILE", XInternAtom(display_, "UTF8_STRING", False)).empty()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // The managed windows from the bottom of the stack to its top.
  std::vector<unsigned long> stacking() {
    return property_values(DefaultRootWindow(display_), "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
  }
  // Whether `upper` lies above `lower` in the window manager's stack.
  bool stacked_above(::Window upper, ::Window lower) {
    const auto order = stacking();
    const auto up = std::find(order.begin(), order.end(), upper), low = std::find(order.begin(), order.end(), lower);
    return up != order.end() && low != order.end() && up > low;
  }

  std::string title(::Window w) {
    auto bytes = property_bytes(w, "_NET_WM_NAME", XInternAtom(display_, "UTF8_STRING", False));
    return std::string(bytes.begin(), bytes.end());
  }

 private:
  // A window manager that ended leaves its check property on the root behind;
  // one that runs has the same property on its own check window.
  bool wm_running() {
    auto check = property_values(DefaultRootWindow(display_), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
    if (check.empty()) return false;
    auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    auto own = property_values(check.front(), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
    XSync(display_, False);
    XSetErrorHandler(previous);
    return !own.empty() && own.front() == check.front();
  }

  // A property's items, read when it has the given item width (32 or 8 bits).
  template <class T>
  std::vector<T> property(::Window w, const char* name, Atom type, int format) {
    std::vector<T> out;
    Atom actual = 0;
    int got_format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XSync(display_, False);
    if (XGetWindowProperty(display_, w, XInternAtom(display_, name, False), 0, 4096, False, type, &actual,
                           &got_format, &count, &after, &data) == Success &&
        data && got_format == format) {
      auto* items = reinterpret_cast<T*>(data);
      out.assign(items, items + count);
    }
    if (data) XFree(data);
    return out;
  }
  std::vector<unsigned long> property_values(::Window w, const char* name, Atom type) {
    return property<unsigned long>(w, name, type, 32);
  }
  std::vector<unsigned char> property_bytes(::Window w, const char* name, Atom type) {
    return property<unsigned char>(w, name, type, 8);
  }

  // A copy of the system's openbox configuration in a folder of its own.
  bool make_config() {
    const char* dirs = std::getenv("XDG_CONFIG_DIRS");
    std::istringstream list(dirs && *dirs ? dirs : "/etc/xdg");
    for (std::string dir; std::getline(list, dir, ':');) {
      std::ifstream in(std::filesystem::path(dir) / "openbox" / "rc.xml");
      if (!in) continue;
      std::ostringstream text;
      text << in.rdbuf();
      system_config_ = text.str();
      break;
    }
    if (system_config_.empty()) return false;
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/bv-openbox.XXXXXX";
    if (!::mkdtemp(folder.data())) return false;
    config_ = std::filesystem::path(folder) / "rc.xml";
    if (!(std::ofstream(config_) << system_config_)) {
      // Nothing of a folder the window manager will not read is left.
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
      config_.clear();
      return false;
    }
    return true;
  }

  Display* display_ = nullptr;
  pid_t wm_ = 0;
  std::filesystem::path config_;
  std::string system_config_;
};

// A test suite whose windows are looked at on the display: the web
// environment prepared and, where there is a display, a window manager
// started once for the suite and ended with it.
template <class Base = ::testing::Test>
class DesktopSuite : public Base {
 protected:
  static void SetUpTestSuite() {
    prepare_web_environment();
    if (std::getenv("DISPLAY")) desktop_of_suite_ = std::make_unique<X11Desktop>();
  }
  static void TearDownTestSuite() { desktop_of_suite_.reset(); }

  static inline std::unique_ptr<X11Desktop> desktop_of_suite_;
};

}  // namespace bv::webview_shell::testing

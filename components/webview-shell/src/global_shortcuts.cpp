// Global shortcuts: the accelerator parser, the X11 service (passive key
// grabs on the root window of a connection of its own, read on the GLib
// main loop) and the refusing service of sessions without one.
#include "webview-shell/global_shortcuts.hpp"

#include <glib.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "webview-shell/display.hpp"

namespace bv::webview_shell {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_word(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::optional<std::uint8_t> modifier_of(std::string_view word) {
  constexpr std::pair<std::string_view, std::uint8_t> kModifiers[] = {
      {"ctrl", kModCtrl},  {"control", kModCtrl},          {"commandorcontrol", kModCtrl},
      {"cmdorctrl", kModCtrl}, {"shift", kModShift},       {"alt", kModAlt},
      {"super", kModSuper}, {"meta", kModSuper}};
  for (auto [name, bit] : kModifiers)
    if (same_word(word, name)) return bit;
  return std::nullopt;
}

std::optional<std::uint32_t> key_of(std::string_view word) {
  if (word.size() == 1) {
    char c = lower(word[0]);
    if (c >= 'a' && c <= 'z') return XK_a + (c - 'a');
    if (c >= '0' && c <= '9') return XK_0 + (c - '0');
    return std::nullopt;
  }
  if (word.size() <= 3 && lower(word[0]) == 'f') {
    int n = 0;
    for (char c : word.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (word[1] != '0' && n >= 1 && n <= 24) return XK_F1 + (n - 1);
    return std::nullopt;
  }
  constexpr std::pair<std::string_view, std::uint32_t> kNamed[] = {
      {"space", XK_space},         {"enter", XK_Return},       {"return", XK_Return},
      {"tab", XK_Tab},             {"escape", XK_Escape},      {"esc", XK_Escape},
      {"backspace", XK_BackSpace}, {"delete", XK_Delete},      {"insert", XK_Insert},
      {"home", XK_Home},           {"end", XK_End},            {"pageup", XK_Page_Up},
      {"pagedown", XK_Page_Down},  {"up", XK_Up},              {"down", XK_Down},
      {"left", XK_Left},           {"right", XK_Right},        {"arrowup", XK_Up},
      {"arrowdown", XK_Down},      {"arrowleft", XK_Left},     {"arrowright", XK_Right},
      {"printscreen", XK_Print}};
  for (auto [name, sym] : kNamed)
    if (same_word(word, name)) return sym;
  return std::nullopt;
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// ---- the refusing service --------------------------------------------------------

class UnavailableShortcuts final : public GlobalShortcuts {
 public:
  explicit UnavailableShortcuts(std::string reason) : reason_(std::move(reason)) {}
  Result<void> register_shortcut(const Accelerator&) override { return fail(reason_); }
  Result<void> unregister_shortcut(const Accelerator&) override { return {}; }
  Result<void> unregister_all() override { return {}; }
  bool is_registered(const Accelerator&) const override { return false; }
  std::optional<std::string> unavailable_reason() const override { return reason_; }

 private:
  std::string reason_;
};

// ---- X11 -------------------------------------------------------------------------

// Xlib reports errors through one process-wide handler. Ours records the
// errors of the services' own connections and leaves the rest to the handler
// that was there before (GTK's, as a rule).
std::mutex g_errors_mutex;
std::set<Display*> g_our_displays;
std::map<Display*, unsigned char> g_last_error;
XErrorHandler g_previous_handler = nullptr;

int on_x_error(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(g_errors_mutex);
    if (g_our_displays.contains(display)) {
      g_last_error[display] = event->error_code;
      return 0;
    }
  }
  return g_previous_handler ? g_previous_handler(display, event) : 0;
}

void adopt_display(Display* display) {
  std::lock_guard lock(g_errors_mutex);
  if (g_our_displays.empty()) {
    XErrorHandler previous = XSetErrorHandler(on_x_error);
    if (previous != on_x_error) g_previous_handler = previous;
  }
  g_our_displays.insert(display);
}

void release_display(Display* display) {
  std::lock_guard lock(g_errors_mutex);
  g_our_displays.erase(display);
  g_last_error.erase(display);
}

// Syncs and answers the error code of the requests since the last call (0: none).
// GTK swaps in a handler of its own for its error traps; while we wait, ours
// is the one in place, so a refused grab is never lost to it.
unsigned char sync_error(Display* display) {
  XErrorHandler before = XSetErrorHandler(on_x_error);
  XSync(display, False);
  if (before != on_x_error) XSetErrorHandler(before);
  std::lock_guard lock(g_errors_mutex);
  auto it = g_last_error.find(display);
  if (it == g_last_error.end()) return 0;
  unsigned char code = it->second;
  g_last_error.erase(it);
  return code;
}

class X11Shortcuts final : public GlobalShortcuts {
 public:
  X11Shortcuts(Display* display, Handler handler) : display_(display), handler_(std::move(handler)) {
    adopt_display(display_);
    root_ = DefaultRootWindow(display_);
    Bool supported = False;
    XkbSetDetectableAutoRepeat(display_, True, &supported);
    num_lock_ = num_lock_mask();
    XSync(display_, False);
  }

  ~X11Shortcuts() override {
    if (source_) {
      g_source_destroy(source_);
      g_source_unref(source_);
    }
    {
      std::lock_guard lock(mutex_);
      for (const auto& [id, grab] : grabs_) ungrab(grab.keycode, grab.modifiers);
      XSync(display_, False);
    }
    release_display(display_);
    XCloseDisplay(display_);
  }

  void attach() {
    struct Source {
      GSource base;
      X11Shortcuts* owner;
    };
    static GSourceFuncs funcs = {
        [](GSource* s, gint* timeout) -> gboolean {
          *timeout = -1;
          return reinterpret_cast<Source*>(s)->owner->queued();
        },
        [](GSource* s) -> gboolean { return reinterpret_cast<Source*>(s)->owner->queued() || readable(s); },
        [](GSource* s, GSourceFunc, gpointer) -> gboolean {
          reinterpret_cast<Source*>(s)->owner->dispatch();
          return G_SOURCE_CONTINUE;
        },
        nullptr, nullptr, nullptr};
    source_ = g_source_new(&funcs, sizeof(Source));
    reinterpret_cast<Source*>(source_)->owner = this;
    poll_ = g_source_add_unix_fd(source_, ConnectionNumber(display_), G_IO_IN);
    g_source_attach(source_, nullptr);
  }

  Result<void> register_shortcut(const Accelerator& a) override {
    std::lock_guard lock(mutex_);
    if (grabs_.contains(a.id())) return {};
    KeyCode keycode = XKeysymToKeycode(display_, static_cast<KeySym>(a.key));
    if (keycode == 0) return fail("the keyboard has no key for this shortcut");
    unsigned int mods = x_modifiers(a.modifiers);
    (void)sync_error(display_);
    for (unsigned int lock_mods : lock_variants())
      XGrabKey(display_, keycode, mods | lock_mods, root_, True, GrabModeAsync, GrabModeAsync);
    if (unsigned char code = sync_error(display_); code != 0) {
      ungrab(keycode, mods);
      (void)sync_error(display_);
      if (code == BadAccess) return fail("another program holds this shortcut");
      return fail("the X server refused the shortcut");
    }
    grabs_[a.id()] = Grab{a, keycode, mods};
    return {};
  }

  Result<void> unregister_shortcut(const Accelerator& a) override {
    std::lock_guard lock(mutex_);
    auto it = grabs_.find(a.id());
    if (it == grabs_.end()) return {};
    ungrab(it->second.keycode, it->second.modifiers);
    down_.erase(a.id());
    grabs_.erase(it);
    if (sync_error(display_) != 0) return fail("the X server refused to release the shortcut");
    return {};
  }

  Result<void> unregister_all() override {
    std::lock_guard lock(mutex_);
    for (const auto& [id, grab] : grabs_) ungrab(grab.keycode, grab.modifiers);
    grabs_.clear();
    down_.clear();
    if (sync_error(display_) != 0) return fail("the X server refused to release the shortcuts");
    return {};
  }

  bool is_registered(const Accelerator& a) const override {
    std::lock_guard lock(mutex_);
    return grabs_.contains(a.id());
  }

 private:
  struct Grab {
    Accelerator accelerator;
    KeyCode keycode = 0;
    unsigned int modifiers = 0;
  };

  static gboolean readable(GSource* s);

  bool queued() {
    std::lock_guard lock(mutex_);
    return XEventsQueued(display_, QueuedAlready) > 0;
  }

  // Reads every waiting event; the handler runs with no lock held, so it may
  // call back into the service.
  void dispatch() {
    std::vector<std::pair<Accelerator, ShortcutState>> fired;
    {
      std::lock_guard lock(mutex_);
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type != KeyPress && event.type != KeyRelease) continue;
        const XKeyEvent& key = event.xkey;
        if (event.type == KeyPress) {
          unsigned int mods = key.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
          for (const auto& [id, grab] : grabs_)
            if (grab.keycode == key.keycode && grab.modifiers == mods) {
              // A press of a key already down is the keyboard's repeat.
              if (down_.insert(id).second) fired.emplace_back(grab.accelerator, ShortcutState::Pressed);
              break;
            }
        } else {
          // The modifiers may be gone by now: the release matches by key alone.
          for (auto it = down_.begin(); it != down_.end(); ++it) {
            auto grab = grabs_.find(*it);
            if (grab != grabs_.end() && grab->second.keycode == key.keycode) {
              fired.emplace_back(grab->second.accelerator, ShortcutState::Released);
              down_.erase(it);
              break;
            }
          }
        }
      }
    }
    if (handler_)
      for (const auto& [accelerator, state] : fired) handler_(accelerator, state);
  }

  static unsigned int x_modifiers(std::uint8_t bits) {
    unsigned int m = 0;
    if (bits & kModShift) m |= ShiftMask;
    if (bits & kModCtrl) m |= ControlMask;
    if (bits & kModAlt) m |= Mod1Mask;
    if (bits & kModSuper) m |= Mod4Mask;
    return m;
  }

  unsigned int num_lock_mask() {
    KeyCode num = XKeysymToKeycode(display_, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(display_);
    unsigned int mask = 0;
    if (map && num)
      for (int m = 0; m < 8; ++m)
        for (int k = 0; k < map->max_keypermod; ++k)
          if (map->modifiermap[m * map->max_keypermod + k] == num) mask = 1u << m;
    if (map) XFreeModifiermap(map);
    return mask;
  }

  std::array<unsigned int, 4> lock_variants() const { return {0, LockMask, num_lock_, LockMask | num_lock_}; }

  void ungrab(KeyCode keycode, unsigned int mods) {
    for (unsigned int lock_mods : lock_variants()) XUngrabKey(display_, keycode, mods | lock_mods, root_);
  }

  mutable std::mutex mutex_;
  Display* display_;
  Handler handler_;
  ::Window root_ = 0;
  unsigned int num_lock_ = 0;
  std::map<std::uint32_t, Grab> grabs_;
  std::set<std::uint32_t> down_;
  GSource* source_ = nullptr;
  gpointer poll_ = nullptr;
};

gboolean X11Shortcuts::readable(GSource* s) {
  struct Source {
    GSource base;
    X11Shortcuts* owner;
  };
  auto* owner = reinterpret_cast<Source*>(s)->owner;
  return (g_source_query_unix_fd(s, owner->poll_) & G_IO_IN) != 0;
}

}  // namespace

Result<Accelerator> parse_accelerator(std::string_view text) {
  if (text.size() > kMaxAcceleratorText)
    return fail("a shortcut is at most " + std::to_string(kMaxAcceleratorText) + " characters");
  if (trim(text).empty()) return fail("the shortcut is empty");
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t plus = text.find('+', start);
    parts.push_back(trim(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  Accelerator a;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i].empty()) return fail("the shortcut " + quoted(text) + " has an empty part");
    auto bit = modifier_of(parts[i]);
    if (!bit) return fail("unknown modifier " + quoted(parts[i]) + " in the shortcut " + quoted(text));
    a.modifiers |= *bit;
  }
  std::string_view last = parts.back();
  if (last.empty()) return fail("the shortcut " + quoted(text) + " has an empty part");
  if (modifier_of(last)) return fail("the shortcut " + quoted(text) + " has no key");
  auto key = key_of(last);
  if (!key) return fail("unknown key " + quoted(last) + " in the shortcut " + quoted(text));
  a.key = *key;
  return a;
}

Result<std::shared_ptr<GlobalShortcuts>> make_x11_global_shortcuts(GlobalShortcuts::Handler handler,
                                                                   std::string display_name) {
  Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!display) return fail("the X display could not be opened for global shortcuts");
  auto service = std::make_shared<X11Shortcuts>(display, std::move(handler));
  service->attach();
  return std::shared_ptr<GlobalShortcuts>(std::move(service));
}

std::shared_ptr<GlobalShortcuts> make_unavailable_global_shortcuts(std::string reason) {
  return std::make_shared<UnavailableShortcuts>(std::move(reason));
}

std::shared_ptr<GlobalShortcuts> make_session_global_shortcuts(GlobalShortcuts::Handler handler) {
  std::string display;
  switch (display_kind()) {
    case DisplayKind::Wayland:
      return make_unavailable_global_shortcuts(std::string(kWaylandShortcutsText));
    case DisplayKind::Other:
      return make_unavailable_global_shortcuts(std::string(kOtherDisplayShortcutsText));
    case DisplayKind::X11:
      display = x11_display_name();
      break;
    case DisplayKind::NotOpen:
      break;
  }
  auto x11 = make_x11_global_shortcuts(std::move(handler), std::move(display));
  if (!x11) return make_unavailable_global_shortcuts(x11.error());
  return *x11;
}

}  // namespace bv::webview_shell

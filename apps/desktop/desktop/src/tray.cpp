// The tray: an indicator from libayatana-appindicator, loaded at run time,
// with the four menu items, a status thread that switches its look while a
// capture runs, and whether its icon can be on screen at all.
#include <dlfcn.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/diagnostics.hpp"
#include "desktop/app.hpp"
#include "desktop/paths.hpp"
#include "desktop/window_rules.hpp"
#include "internal.hpp"
// Last: the X11 headers it brings define macros such as None and Bool.
#include <gdk/gdkx.h>

namespace bv::desktop {

namespace {
// The subset of the indicator's C interface that the tray calls.
struct Indicator;
struct IndicatorApi {
  Indicator* (*create)(const char* id, const char* icon_name, int category) = nullptr;
  void (*set_status)(Indicator*, int status) = nullptr;
  void (*set_menu)(Indicator*, GtkMenu*) = nullptr;
  void (*set_icon_full)(Indicator*, const char* icon_name, const char* description) = nullptr;
  void (*set_title)(Indicator*, const char* title) = nullptr;
};
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

struct Tray {
  IndicatorApi api;
  Indicator* indicator = nullptr;
  GtkWidget* end_session = nullptr;
  GtkWidget* someone_objected = nullptr;
  std::string plain_icon;
  std::string recording_icon;
  webview_shell::Shell* shell = nullptr;
};
Tray* g_tray = nullptr;

Result<IndicatorApi> load_indicator() {
  void* lib = dlopen("libayatana-appindicator3.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return fail(std::string("the tray library could not be loaded: ") + dlerror());
  IndicatorApi api;
  auto sym = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
    return fn != nullptr;
  };
  if (!sym(api.create, "app_indicator_new") || !sym(api.set_status, "app_indicator_set_status") ||
      !sym(api.set_menu, "app_indicator_set_menu") || !sym(api.set_icon_full, "app_indicator_set_icon_full") ||
      !sym(api.set_title, "app_indicator_set_title"))
    return fail("the tray library lacks a function the tray needs");
  return api;
}

Result<void> save_png(const WindowIcon& icon, const std::filesystem::path& path) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                               int(icon.height), int(icon.width * 4), nullptr, nullptr);
  if (!pixbuf) return fail("the tray icon could not be made");
  GError* error = nullptr;
  std::string partial = path.string() + ".partial";
  bool ok = gdk_pixbuf_save(pixbuf, partial.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!ok) {
    std::string text = error ? error->message : "the tray icon could not be written";
    if (error) g_error_free(error);
    return fail(text);
  }
  std::error_code ec;
  std::filesystem::rename(partial, path, ec);
  if (ec) return fail(ec.message());
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
  return {};
}

void on_menu_item(GtkMenuItem*, gpointer id_ptr) {
  std::string_view id = static_cast<const char*>(id_ptr);
  if (diagnostics_enabled()) {
    std::string line = "[TI-01] " + std::string(id) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  if (!g_tray || !g_tray->shell) return;
  auto& shell = *g_tray->shell;
  if (id == "show") {
    restore_main_window(shell);
  } else if (id == "end_session") {
    shell.emit(kTrayEndSession, "null");
  } else if (id == "someone_objected") {
    shell.emit(kTraySomeoneObjected, "null");
  } else if (id == "quit") {
    request_exit(shell, 0);
  }
}

// The indicator shows its icon through the session's status notifier
// watcher, or, without one, in an X system tray (the XEmbed protocol). Both
// are watched from the tray's build on, so a window's close reads the answer
// kept instead of asking the bus and the X server on the event loop.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

struct TrayPresence {
  enum class Watcher : std::uint8_t { Unknown, Present, Absent };
  Watcher watcher = Watcher::Unknown;
  xcb_connection_t* x = nullptr;  // kept open while the tray is watched
  xcb_atom_t tray_selection = XCB_ATOM_NONE;
  xcb_atom_t manager = XCB_ATOM_NONE;
  xcb_window_t tray_owner = XCB_WINDOW_NONE;
};
TrayPresence g_presence;  // event-loop thread only

// Asked only while the bus watch has not answered yet.
bool status_notifier_watcher_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

void watch_status_notifier_watcher() {
  g_bus_watch_name(
      G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer) {
        g_presence.watcher = TrayPresence::Watcher::Present;
      },
      [](GDBusConnection*, const gchar*, gpointer) { g_presence.watcher = TrayPresence::Watcher::Absent; }, nullptr,
      nullptr);
}

xcb_atom_t intern(xcb_connection_t* c, const std::string& name) {
  xcb_atom_t atom = XCB_ATOM_NONE;
  const auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str());
  if (xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr)) {
    atom = reply->atom;
    std::free(reply);
  }
  return atom;
}

// Follows a tray manager's window: its destruction is the tray's end.
void follow_tray_owner(xcb_window_t owner) {
  g_presence.tray_owner = owner;
  if (owner == XCB_WINDOW_NONE) return;
  const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(g_presence.x, owner, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(g_presence.x);
}

xcb_window_t current_tray_owner() {
  xcb_window_t owner = XCB_WINDOW_NONE;
  if (xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(
          g_presence.x, xcb_get_selection_owner(g_presence.x, g_presence.tray_selection), nullptr)) {
    owner = reply->owner;
    std::free(reply);
  }
  return owner;
}

gboolean on_x_events(gint, GIOCondition, gpointer) {
  xcb_connection_t* c = g_presence.x;
  while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
    switch (event->response_type & ~0x80) {
      case XCB_CLIENT_MESSAGE: {
        // A tray manager that starts says so to the root window.
        const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
        if (message->type == g_presence.manager && message->format == 32 &&
            message->data.data32[1] == g_presence.tray_selection)
          follow_tray_owner(message->data.data32[2]);
        break;
      }
      case XCB_DESTROY_NOTIFY:
        if (reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window == g_presence.tray_owner)
          g_presence.tray_owner = XCB_WINDOW_NONE;
        break;
      default: break;  // errors of a request on a window already gone among them
    }
    std::free(event);
  }
  if (xcb_connection_has_error(c)) {
    g_presence.tray_owner = XCB_WINDOW_NONE;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

// One connection of its own, watched from the event loop: the root window's
// announcements of a new tray manager and the current manager's end.
void watch_x_system_tray() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(gdk_display_get_name(display), &screen_number);
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    return;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) {
    xcb_disconnect(c);
    return;
  }
  g_presence.x = c;
  g_presence.tray_selection = intern(c, "_NET_SYSTEM_TRAY_S" + std::to_string(screen_number));
  g_presence.manager = intern(c, "MANAGER");
  // Announcements are heard before the owner is read, so none falls between.
  const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(c, screens.data->root, XCB_CW_EVENT_MASK, &mask);
  follow_tray_owner(current_tray_owner());
  // Gone between the read and the watch: no destruction would be heard.
  if (g_presence.tray_owner != XCB_WINDOW_NONE && current_tray_owner() != g_presence.tray_owner)
    follow_tray_owner(current_tray_owner());
  g_unix_fd_add(xcb_get_file_descriptor(c), G_IO_IN, on_x_events, nullptr);
  on_x_events(0, G_IO_IN, nullptr);  // what the replies above queued
}

bool recording(const CaptureSession* capture, TranscriptBridge* bridge) {
  return capture && capture->is_active() && bridge && bridge->is_active();
}

void apply_look(bool active) {
  TrayLook look = tray_look(active);
  // The window's title follows the recording with or without a tray.
  if (GtkWindow* main = detail::main_gtk_window()) gtk_window_set_title(main, std::string(look.title).c_str());
  if (!g_tray) return;
  g_tray->api.set_title(g_tray->indicator, std::string(look.tooltip).c_str());
  gtk_widget_set_sensitive(g_tray->end_session, look.session_items_enabled);
  gtk_widget_set_sensitive(g_tray->someone_objected, look.session_items_enabled);
  const std::string& icon = look.recording_icon ? g_tray->recording_icon : g_tray->plain_icon;
  g_tray->api.set_icon_full(g_tray->indicator, icon.c_str(), std::string(look.tooltip).c_str());
}
}  // namespace

namespace detail {

Result<void> build_tray(webview_shell::Shell& shell, const WindowIcon& icon, const std::filesystem::path& icon_dir) {
  auto api = load_indicator();
  if (!api) {
    // A desktop without the indicator library still runs the program; the
    // window's close then ends it (tray_icon_shown).
    if (diagnostics_enabled()) emit_diag("TI-03", {{"tray", "none"}, {"reason", "indicator_library_unavailable"}});
    return {};
  }
  auto tray = std::make_unique<Tray>();
  tray->api = *api;
  tray->shell = &shell;
  if (auto made = ensure_dir(icon_dir); !made) return made;
  tray->plain_icon = (icon_dir / "tray-idle.png").string();
  tray->recording_icon = (icon_dir / "tray-recording.png").string();
  if (auto saved = save_png(icon, tray->plain_icon); !saved) return saved;
  if (auto saved = save_png(desktop::recording_icon(icon), tray->recording_icon); !saved) return saved;

  GtkWidget* menu = gtk_menu_new();
  struct Item {
    const char* id;
    const char* label;
    bool enabled;
  };
  static constexpr Item kItems[] = {{"show", "Show Brisvander", true},
                                    {"end_session", "End session", false},
                                    {"someone_objected", "Someone objected", false},
                                    {"quit", "Quit", true}};
  for (const auto& item : kItems) {
    GtkWidget* w = gtk_menu_item_new_with_label(item.label);
    gtk_widget_set_sensitive(w, item.enabled);
    g_signal_connect(w, "activate", G_CALLBACK(on_menu_item), const_cast<char*>(item.id));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    if (std::string_view(item.id) == "end_session") tray->end_session = w;
    if (std::string_view(item.id) == "someone_objected") tray->someone_objected = w;
  }
  gtk_widget_show_all(menu);
  tray->indicator = tray->api.create(std::string(kAppIdentifier).c_str(), tray->plain_icon.c_str(),
                                     kCategoryApplicationStatus);
  if (!tray->indicator) return fail("the tray icon could not be made");
  tray->api.set_title(tray->indicator, "Brisvander");
  tray->api.set_icon_full(tray->indicator, tray->plain_icon.c_str(), "Brisvander");
  tray->api.set_menu(tray->indicator, GTK_MENU(menu));
  tray->api.set_status(tray->indicator, kStatusActive);
  g_tray = tray.release();  // lives as long as the process
  // Once for the process, whichever tray is the last built.
  static const bool watching = [] {
    watch_status_notifier_watcher();
    watch_x_system_tray();
    return true;
  }();
  (void)watching;
  return {};
}

bool tray_watch_answered() { return g_presence.watcher != TrayPresence::Watcher::Unknown; }

bool tray_icon_shown() {
  if (!g_tray) return false;
  using Watcher = TrayPresence::Watcher;
  if (g_presence.watcher == Watcher::Unknown) {
    g_presence.watcher = status_notifier_watcher_present() ? Watcher::Present : Watcher::Absent;
  }
  return g_presence.watcher == Watcher::Present || g_presence.tray_owner != XCB_WINDOW_NONE;
}

bool recording_runs(webview_shell::Shell& shell) {
  return recording(shell.state().try_state<CaptureSession>().get(), shell.state().try_state<TranscriptBridge>().get());
}

void spawn_tray_status_thread(webview_shell::Shell& shell) {
  auto capture = shell.state().try_state<CaptureSession>();
  if (!capture) panic("the tray status needs the capture session");
  auto bridge = shell.state().try_state<TranscriptBridge>();
  spawn_detached("tray-status", [&shell, capture, bridge] {
    bool last = false;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      bool now = recording(capture.get(), bridge.get());
      if (now == last) continue;
      shell.run_on_main([now] { apply_look(now); });
      last = now;
    }
  });
}

}  // namespace detail

}  // namespace bv::desktop

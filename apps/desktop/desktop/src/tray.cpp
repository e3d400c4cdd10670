// The tray: an item of our own on the session bus (status_notifier.hpp)
// where a StatusNotifierWatcher runs with a host, else GTK's status icon in
// an X system tray (the XEmbed protocol), both with the four menu items; a
// status thread that switches its look while a capture runs; and whether its
// icon can be on screen at all.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "base/diagnostics.hpp"
#include "desktop/app.hpp"
#include "desktop/live_session.hpp"
#include "desktop/paths.hpp"
#include "desktop/window_rules.hpp"
#include "internal.hpp"
#include "status_notifier.hpp"
#include "webview-shell/display.hpp"
// Last: the X11 headers it brings define macros such as None and Bool.
#include <gdk/gdkx.h>

namespace bv::desktop {

namespace {

struct TrayItemDef {
  const char* id;
  const char* label;
  bool enabled;
};
constexpr TrayItemDef kItems[] = {{"show", "Show Brisvander", true},
                                  {"end_session", "End session", false},
                                  {"someone_objected", "Someone objected", false},
                                  {"quit", "Quit", true}};

struct Tray {
  // On the session bus, when there is one; a watcher that takes it shows it
  // where a host is registered with it.
  std::unique_ptr<detail::StatusNotifierItem> item;
  // The XEmbed tray's icon: shown while no host shows the item.
  GtkStatusIcon* status_icon = nullptr;
  GtkWidget* menu = nullptr;
  GtkWidget* end_session = nullptr;
  GtkWidget* someone_objected = nullptr;
  // Both looks' pixels, and the status icon's pictures of them: in memory,
  // so that a look changes without a file call on any disk.
  WindowIcon plain_pixels;
  WindowIcon recording_pixels;
  GdkPixbuf* plain_picture = nullptr;
  GdkPixbuf* recording_picture = nullptr;
  LiveLook look = LiveLook::Idle;
  webview_shell::Shell* shell = nullptr;
};
Tray* g_tray = nullptr;  // event-loop thread only; lives as long as the process

// A picture of its own copy of the pixels; null for an empty icon.
GdkPixbuf* picture_of(const WindowIcon& icon) {
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() < std::size_t(icon.width) * icon.height * 4)
    return nullptr;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), std::size_t(icon.width) * icon.height * 4);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                                int(icon.height), int(icon.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

// A left click on the tray icon, as the tray reports it once the button is
// released: the window comes back.
void on_tray_icon_event() {
  if (diagnostics_enabled()) {
    constexpr std::string_view line = "[TI-02] \n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  if (g_tray && g_tray->shell) restore_main_window(*g_tray->shell);
}

void on_tray_menu_event(std::string_view id) {
  if (diagnostics_enabled()) {
    std::string line = "[TI-01] " + std::string(id) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  if (!g_tray || !g_tray->shell) return;
  auto& shell = *g_tray->shell;
  if (id == "show") {
    restore_main_window(shell);
  } else if (id == "end_session") {
    detail::on_tray_end_session(shell, detail::UnansweredEnd::Ended);
  } else if (id == "someone_objected") {
    detail::on_tray_end_session(shell, detail::UnansweredEnd::Objected);
  } else if (id == "quit") {
    request_exit(shell, QuitAsks::No);
  }
}

void on_menu_item(GtkMenuItem*, gpointer id) { on_tray_menu_event(static_cast<const char*>(id)); }

void pop_up_menu() {
  if (g_tray && g_tray->menu) gtk_menu_popup_at_pointer(GTK_MENU(g_tray->menu), nullptr);
}

// The icon shows through the session's status notifier watcher where a host
// is registered with it, or else in an X system tray. Both are watched from
// the tray's build on (the watcher and its host by the item), so a window's
// close reads the answer kept instead of asking the bus and the X server on
// the event loop.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

struct TrayPresence {
  xcb_connection_t* x = nullptr;  // kept open while the tray is watched
  xcb_atom_t tray_selection = XCB_ATOM_NONE;
  xcb_atom_t manager = XCB_ATOM_NONE;
  xcb_window_t tray_owner = XCB_WINDOW_NONE;
};
TrayPresence g_presence;  // event-loop thread only

// Asked only while the bus watch has not answered yet: whether a watcher
// runs and has a host registered (no watcher: the call fails).
bool status_notifier_host_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kWatcherName, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return false;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return registered;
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

detail::TrayItemLook item_look(const Tray& tray) {
  const TrayLook look = tray_look(tray.look);
  return {std::string(look.tooltip), look.recording_icon ? tray.recording_pixels : tray.plain_pixels};
}

// The item is on screen while a watcher runs with a host registered and has
// not refused it: a watcher alone draws nothing.
bool item_shown(const Tray& tray) {
  using Item = detail::StatusNotifierItem;
  return tray.item && tray.item->watcher() == Item::Watcher::Present &&
         tray.item->host() == Item::Host::Registered && tray.item->registration() != Item::Registration::Refused;
}

// Whether the watch has told yet if a watcher with a host runs.
bool item_watch_answered(const Tray& tray) {
  using Item = detail::StatusNotifierItem;
  if (!tray.item) return true;
  const Item::Watcher watcher = tray.item->watcher();
  return watcher == Item::Watcher::Absent ||
         (watcher == Item::Watcher::Present && tray.item->host() != Item::Host::Unknown);
}

// GTK's status icon stands in for the item while no host shows it, and not
// while the watch has not answered yet, so that no tray shows two icons.
void place_status_icon() {
  if (!g_tray || !g_tray->status_icon) return;
  const bool waiting = !item_watch_answered(*g_tray);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_status_icon_set_visible(g_tray->status_icon, !waiting && !item_shown(*g_tray));
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void apply_look(LiveLook live) {
  TrayLook look = tray_look(live);
  // The window's title follows the recording with or without a tray.
  if (GtkWindow* main = detail::main_gtk_window()) gtk_window_set_title(main, std::string(look.title).c_str());
  if (!g_tray) return;
  g_tray->look = live;
  gtk_widget_set_sensitive(g_tray->end_session, look.session_items_enabled);
  gtk_widget_set_sensitive(g_tray->someone_objected, look.session_items_enabled);
  const std::string tooltip(look.tooltip);
  GdkPixbuf* picture = look.recording_icon ? g_tray->recording_picture : g_tray->plain_picture;
  if (g_tray->item) {
    g_tray->item->set_look(item_look(*g_tray));
    g_tray->item->set_enabled("end_session", look.session_items_enabled);
    g_tray->item->set_enabled("someone_objected", look.session_items_enabled);
  }
  if (g_tray->status_icon) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (picture) gtk_status_icon_set_from_pixbuf(g_tray->status_icon, picture);
    gtk_status_icon_set_tooltip_text(g_tray->status_icon, tooltip.c_str());
    gtk_status_icon_set_title(g_tray->status_icon, tooltip.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
}

gboolean on_status_icon_release(GtkStatusIcon*, GdkEventButton* event, gpointer) {
  if (event->type != GDK_BUTTON_RELEASE || event->button != GDK_BUTTON_PRIMARY) return FALSE;
  on_tray_icon_event();
  return TRUE;
}

void on_status_icon_menu(GtkStatusIcon*, guint, guint, gpointer) { pop_up_menu(); }

detail::TrayItemCallbacks item_callbacks() {
  return {.activated = on_tray_icon_event,
          .chosen = on_tray_menu_event,
          .menu_asked = pop_up_menu,
          .registration_changed = place_status_icon};
}

void make_icons(Tray& tray, const WindowIcon& icon) {
  tray.plain_pixels = icon;
  tray.recording_pixels = desktop::recording_icon(icon);
  for (GdkPixbuf* old : {tray.plain_picture, tray.recording_picture})
    if (old) g_object_unref(old);
  tray.plain_picture = picture_of(tray.plain_pixels);
  tray.recording_picture = picture_of(tray.recording_pixels);
}

GtkWidget* build_menu(Tray& tray) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : kItems) {
    GtkWidget* w = gtk_menu_item_new_with_label(item.label);
    gtk_widget_set_sensitive(w, item.enabled);
    g_signal_connect(w, "activate", G_CALLBACK(on_menu_item), const_cast<char*>(item.id));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    if (std::string_view(item.id) == "end_session") tray.end_session = w;
    if (std::string_view(item.id) == "someone_objected") tray.someone_objected = w;
  }
  gtk_widget_show_all(menu);
  return GTK_WIDGET(g_object_ref_sink(menu));
}
}  // namespace

namespace detail {

Result<void> build_tray(webview_shell::Shell& shell, const WindowIcon& icon) {
  // Built once for the process; a later build (a test's) takes the tray over
  // with its own shell and icons, in the idle look.
  if (g_tray) {
    g_tray->shell = &shell;
    make_icons(*g_tray, icon);
    apply_look(LiveLook::Idle);
    return {};
  }
  auto tray = std::make_unique<Tray>();
  tray->shell = &shell;
  make_icons(*tray, icon);
  tray->menu = build_menu(*tray);

  std::vector<TrayMenuEntry> entries;
  for (const auto& item : kItems) entries.push_back({item.id, item.label, item.enabled});
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    tray->item = StatusNotifierItem::export_on(bus, std::string(kAppIdentifier), std::move(entries),
                                               item_look(*tray), item_callbacks());
    g_object_unref(bus);
  }
  if (!tray->item && diagnostics_enabled()) emit_diag("TI-03", {{"tray", "xembed"}, {"reason", "no_session_bus"}});

  // GTK's status icon lives in an X system tray. Elsewhere it has no widget
  // to draw in, and every change of its picture asks that missing widget
  // for its scale (a Gtk-CRITICAL on Wayland): it is made on X11 only.
  if (webview_shell::display_kind() == webview_shell::DisplayKind::X11) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    tray->status_icon = tray->plain_picture ? gtk_status_icon_new_from_pixbuf(tray->plain_picture) : gtk_status_icon_new();
    gtk_status_icon_set_visible(tray->status_icon, FALSE);
    gtk_status_icon_set_tooltip_text(tray->status_icon, "Brisvander");
    gtk_status_icon_set_title(tray->status_icon, "Brisvander");
    gtk_status_icon_set_name(tray->status_icon, std::string(kAppIdentifier).c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_signal_connect(tray->status_icon, "button-release-event", G_CALLBACK(on_status_icon_release), nullptr);
    g_signal_connect(tray->status_icon, "popup-menu", G_CALLBACK(on_status_icon_menu), nullptr);
  }
  g_tray = tray.release();
  place_status_icon();
  watch_x_system_tray();
  return {};
}

bool tray_watch_answered() { return g_tray && item_watch_answered(*g_tray); }

bool tray_icon_shown() {
  if (!g_tray) return false;
  // Only until the item's watch has answered is the bus asked.
  if (!item_watch_answered(*g_tray) && status_notifier_host_present()) return true;
  return item_shown(*g_tray) || g_presence.tray_owner != XCB_WINDOW_NONE;
}

StatusNotifierItem* tray_item() { return g_tray ? g_tray->item.get() : nullptr; }

GtkStatusIcon* tray_status_icon() { return g_tray ? g_tray->status_icon : nullptr; }

void spawn_tray_status_thread(webview_shell::Shell& shell) {
  if (!shell.state().try_state<CaptureSession>()) panic("the tray status needs the capture session");
  spawn_detached("tray-status", [&shell, session = LiveSessionState(shell.state())] {
    LiveLook last = LiveLook::Idle;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const LiveLook now = session.look();
      if (now == last) continue;
      shell.run_on_main([now] { apply_look(now); });
      last = now;
    }
  });
}

}  // namespace detail

}  // namespace bv::desktop

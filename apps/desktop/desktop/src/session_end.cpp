// The desktop session's end, heard before the display goes. A log-out that
// only signalled the program would find the display gone first (GTK ends the
// process at once then), so the program listens where the desktop says it is
// ending:
// - the session manager (org.gnome.SessionManager on the session bus, where
//   GNOME, Cinnamon, MATE and Budgie run one): the program registers as its
//   client; its end-of-session query is answered at once, its end starts the
//   quit road, answered once the exit steps have run, and its stop quits;
// - the login manager (org.freedesktop.login1 on the system bus): its
//   shutdown signal starts the quit road.
// While a live session is under way (it records, or a record of it is still
// to be made), the program asks both to hold the end: the session manager to
// hold the log-out with the reason the user sees, the login manager to delay
// the shutdown. The holds follow the session owner's answer in every stage
// of a quit too (a session ended while the quit question is open lets go at
// once, not when the question is answered); they go once the session has
// ended, whatever became of its save, and at the exit, after which a hold
// answered late is let go as it comes.
//
// Everything here runs on the event loop; the calls are asynchronous, and a
// desktop that offers neither service leaves all of it idle.
#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "desktop/app.hpp"
#include "desktop/live_session.hpp"
#include "desktop/paths.hpp"
#include "internal.hpp"
// Last: the X11 headers it brings define macros such as None and Bool.
#include <gdk/gdkx.h>

namespace bv::desktop {

namespace {

constexpr const char* kManagerName = "org.gnome.SessionManager";
constexpr const char* kManagerPath = "/org/gnome/SessionManager";
constexpr const char* kManagerInterface = "org.gnome.SessionManager";
constexpr const char* kClientInterface = "org.gnome.SessionManager.ClientPrivate";
// The session manager's inhibit flag for a log-out.
constexpr guint32 kInhibitLogOut = 1;
constexpr const char* kLoginName = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kLoginInterface = "org.freedesktop.login1.Manager";

// Event-loop thread only.
struct SessionEnd {
  webview_shell::Shell* shell = nullptr;
  // The session manager.
  GDBusConnection* bus = nullptr;
  guint manager_watch = 0;
  std::string client;  // our client's object path once registered
  guint client_signals = 0;
  bool answer_end = false;  // its end came and waits for the exit steps
  bool inhibit_asked = false;
  std::optional<guint32> inhibit_cookie;
  // The login manager.
  GDBusConnection* system = nullptr;
  guint shutdown_signal = 0;
  bool delay_asked = false;
  int delay_fd = -1;
  guint hold_timer = 0;
  bool exited = false;  // the exit steps let go: no hold is taken any more
};
SessionEnd* g_end = nullptr;  // lives as long as the process once made

void quit_for_the_desktop() {
  if (g_end && g_end->shell) request_exit(*g_end->shell, QuitAsks::No);
}

bool hold_wanted(webview_shell::Shell& shell) { return live_session_under_way(shell.state()); }

void let_go_of_log_out(bool wait);

guint32 main_window_xid() {
  GtkWindow* window = detail::main_gtk_window();
  GdkWindow* gdk = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return 0;
  return static_cast<guint32>(gdk_x11_window_get_xid(gdk));
}

void respond_to_end(GDBusConnection* bus, const std::string& client, bool wait) {
  GVariant* args = g_variant_new("(bs)", TRUE, "");
  if (wait) {
    // The loop ends right after: the answer must have left first.
    if (GVariant* reply = g_dbus_connection_call_sync(bus, kManagerName, client.c_str(), kClientInterface,
                                                      "EndSessionResponse", args, nullptr,
                                                      G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr))
      g_variant_unref(reply);
    return;
  }
  g_dbus_connection_call(bus, kManagerName, client.c_str(), kClientInterface, "EndSessionResponse", args, nullptr,
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
}

void on_client_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*,
                      gpointer) {
  if (!g_end || !g_end->bus) return;
  const std::string_view name = signal;
  if (name == "QueryEndSession") {
    // The hold, where one is needed, was asked for already: the session
    // manager shows its reason and the user decides.
    respond_to_end(g_end->bus, g_end->client, false);
  } else if (name == "EndSession") {
    g_end->answer_end = true;
    quit_for_the_desktop();
  } else if (name == "Stop") {
    quit_for_the_desktop();
  }
}

void forget_client() {
  if (g_end->client_signals) g_dbus_connection_signal_unsubscribe(g_end->bus, g_end->client_signals);
  g_end->client_signals = 0;
  g_end->client.clear();
  g_end->answer_end = false;
  g_end->inhibit_asked = false;
  g_end->inhibit_cookie.reset();
}

void on_registered(GObject* source, GAsyncResult* result, gpointer) {
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (!reply) return;
  const gchar* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  if (g_end && g_end->bus && g_end->client.empty()) {
    g_end->client = path;
    g_end->client_signals = g_dbus_connection_signal_subscribe(
        g_end->bus, kManagerName, kClientInterface, nullptr, path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        on_client_signal, nullptr, nullptr);
  }
  g_variant_unref(reply);
}

void on_manager_appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer) {
  if (!g_end || !g_end->client.empty()) return;
  const char* startup = std::getenv("DESKTOP_AUTOSTART_ID");
  g_dbus_connection_call(bus, kManagerName, kManagerPath, kManagerInterface, "RegisterClient",
                         g_variant_new("(ss)", std::string(kAppIdentifier).c_str(), startup ? startup : ""),
                         G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, on_registered, nullptr);
}

void on_manager_vanished(GDBusConnection*, const gchar*, gpointer) {
  if (g_end && g_end->bus) forget_client();
}

void on_inhibited(GObject* source, GAsyncResult* result, gpointer) {
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (!g_end) return;
  g_end->inhibit_asked = false;
  if (!reply) return;
  guint32 cookie = 0;
  g_variant_get(reply, "(u)", &cookie);
  g_variant_unref(reply);
  g_end->inhibit_cookie = cookie;
  // Held only while it is wanted; a late answer that is not is let go.
  if (g_end->exited || !g_end->shell || !hold_wanted(*g_end->shell)) let_go_of_log_out(false);
}

void let_go_of_log_out(bool wait) {
  if (!g_end->inhibit_cookie || !g_end->bus) return;
  GVariant* args = g_variant_new("(u)", *g_end->inhibit_cookie);
  g_end->inhibit_cookie.reset();
  if (wait) {
    if (GVariant* reply = g_dbus_connection_call_sync(g_end->bus, kManagerName, kManagerPath, kManagerInterface,
                                                      "Uninhibit", args, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                      2000, nullptr, nullptr))
      g_variant_unref(reply);
    return;
  }
  g_dbus_connection_call(g_end->bus, kManagerName, kManagerPath, kManagerInterface, "Uninhibit", args, nullptr,
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
}

void on_delayed(GObject* source, GAsyncResult* result, gpointer) {
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &fds, result, nullptr);
  if (g_end) g_end->delay_asked = false;
  if (reply) {
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    const int fd = fds ? g_unix_fd_list_get(fds, index, nullptr) : -1;
    if (fd >= 0) {
      // Held only while it is wanted; a late answer that is not is let go.
      if (g_end && g_end->shell && !g_end->exited && g_end->delay_fd < 0 && hold_wanted(*g_end->shell)) {
        g_end->delay_fd = fd;
      } else {
        ::close(fd);
      }
    }
  }
  if (fds) g_object_unref(fds);
}

void let_go_of_shutdown() {
  if (g_end->delay_fd >= 0) ::close(g_end->delay_fd);
  g_end->delay_fd = -1;
}

// Once a second, whatever stage a quit is in: the holds follow whether a
// session is under way.
gboolean check_holds(gpointer) {
  if (!g_end || !g_end->shell || g_end->exited) return G_SOURCE_CONTINUE;
  const bool wanted = hold_wanted(*g_end->shell);
  if (wanted && g_end->bus && !g_end->client.empty() && !g_end->inhibit_cookie && !g_end->inhibit_asked) {
    g_end->inhibit_asked = true;
    g_dbus_connection_call(g_end->bus, kManagerName, kManagerPath, kManagerInterface, "Inhibit",
                           g_variant_new("(susu)", std::string(kAppIdentifier).c_str(), main_window_xid(),
                                         std::string(kRecordingHoldReason).c_str(), kInhibitLogOut),
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, on_inhibited, nullptr);
  } else if (!wanted) {
    let_go_of_log_out(false);
  }
  if (wanted && g_end->system && g_end->delay_fd < 0 && !g_end->delay_asked) {
    g_end->delay_asked = true;
    g_dbus_connection_call_with_unix_fd_list(
        g_end->system, kLoginName, kLoginPath, kLoginInterface, "Inhibit",
        g_variant_new("(ssss)", "shutdown", "Brisvander", std::string(kRecordingHoldReason).c_str(), "delay"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, on_delayed, nullptr);
  } else if (!wanted) {
    let_go_of_shutdown();
  }
  return G_SOURCE_CONTINUE;
}

void on_prepare_for_shutdown(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                             GVariant* parameters, gpointer) {
  gboolean starting = FALSE;
  if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) g_variant_get(parameters, "(b)", &starting);
  if (starting) quit_for_the_desktop();
}

void on_session_bus(GObject*, GAsyncResult* result, gpointer) {
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  if (!bus || !g_end) return;
  g_end->bus = bus;
  g_end->manager_watch = g_bus_watch_name_on_connection(bus, kManagerName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                        on_manager_appeared, on_manager_vanished, nullptr, nullptr);
}

void on_system_bus(GObject*, GAsyncResult* result, gpointer) {
  GDBusConnection* system = g_bus_get_finish(result, nullptr);
  if (!system || !g_end) return;
  g_end->system = system;
  g_end->shutdown_signal =
      g_dbus_connection_signal_subscribe(system, kLoginName, kLoginInterface, "PrepareForShutdown", kLoginPath,
                                         nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_prepare_for_shutdown, nullptr, nullptr);
}

}  // namespace

namespace detail {

void watch_session_end(webview_shell::Shell& shell) {
  if (g_end) return;
  g_end = new SessionEnd;
  g_end->shell = &shell;
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_session_bus, nullptr);
  g_bus_get(G_BUS_TYPE_SYSTEM, nullptr, on_system_bus, nullptr);
  g_end->hold_timer = g_timeout_add_seconds(1, check_holds, nullptr);
}

void answer_session_end() {
  if (!g_end) return;
  if (g_end->hold_timer) g_source_remove(g_end->hold_timer);
  g_end->hold_timer = 0;
  g_end->exited = true;
  let_go_of_log_out(true);
  let_go_of_shutdown();
  if (g_end->answer_end && g_end->bus && !g_end->client.empty()) respond_to_end(g_end->bus, g_end->client, true);
  g_end->answer_end = false;
}

}  // namespace detail

}  // namespace bv::desktop

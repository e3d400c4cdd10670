#pragma once
// The services that announce a desktop session's end, as the test's own:
// - a session manager, org.gnome.SessionManager on a session bus, with the
//   calls a client makes of it (RegisterClient, Inhibit, Uninhibit, and
//   EndSessionResponse on the client's object) kept as lines in the order
//   they came, and its end-of-session signals sent to the client when the
//   test says so;
// - a login manager, org.freedesktop.login1 on a bus that stands for the
//   system bus, which hands out a delay lock on shutdown (one end of a pipe
//   whose other end the test watches) and announces the shutdown when the
//   test says so.
#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "test-support/bus_stand_in.hpp"

namespace bv::desktop::testing {

class SessionManagerStandIn : public bv::testing::BusStandIn {
 public:
  static constexpr const char* kClientPath = "/org/gnome/SessionManager/Client1";

  // Connects to the bus at `address` and owns the session manager's name there.
  explicit SessionManagerStandIn(std::string address) {
    start(std::move(address), "org.gnome.SessionManager",
          {{"/org/gnome/SessionManager", node()->interfaces[0], &kCalls}, {kClientPath, node()->interfaces[1], &kCalls}},
          this);
  }
  ~SessionManagerStandIn() { stop(); }

  // The calls so far: "register <app id>", "inhibit <app id> <flags> <reason>",
  // "uninhibit <cookie>", "respond <true|false> <reason>".
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Waits until the calls so far satisfy `done`.
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& done, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(calls_); });
  }
  // How many calls begin so.
  static std::size_t count(const std::vector<std::string>& calls, std::string_view start) {
    std::size_t n = 0;
    for (const auto& c : calls) n += c.starts_with(start) ? 1 : 0;
    return n;
  }

  // Sends the registered client QueryEndSession, EndSession, CancelEndSession or Stop.
  bool send(const char* signal) {
    std::string client;
    {
      std::lock_guard lock(mutex_);
      client = client_;
    }
    if (client.empty()) return false;
    GVariant* args = g_strcmp0(signal, "QueryEndSession") == 0 || g_strcmp0(signal, "EndSession") == 0
                         ? g_variant_new("(u)", 0u)
                         : nullptr;
    return g_dbus_connection_emit_signal(bus_, client.c_str(), kClientPath, "org.gnome.SessionManager.ClientPrivate",
                                         signal, args, nullptr);
  }

 private:
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<SessionManagerStandIn*>(data);
    GVariant* reply = nullptr;
    std::string line;
    if (g_strcmp0(method, "RegisterClient") == 0) {
      const gchar* app = nullptr;
      const gchar* startup = nullptr;
      g_variant_get(parameters, "(&s&s)", &app, &startup);
      line = std::string("register ") + app;
      std::lock_guard lock(self->mutex_);
      self->client_ = sender;
      reply = g_variant_new("(o)", kClientPath);
    } else if (g_strcmp0(method, "Inhibit") == 0) {
      const gchar* app = nullptr;
      guint32 xid = 0;
      const gchar* reason = nullptr;
      guint32 flags = 0;
      g_variant_get(parameters, "(&su&su)", &app, &xid, &reason, &flags);
      line = std::string("inhibit ") + app + " " + std::to_string(flags) + " " + reason;
      reply = g_variant_new("(u)", 7u);
    } else if (g_strcmp0(method, "Uninhibit") == 0) {
      guint32 cookie = 0;
      g_variant_get(parameters, "(u)", &cookie);
      line = "uninhibit " + std::to_string(cookie);
    } else if (g_strcmp0(method, "EndSessionResponse") == 0) {
      gboolean ok = FALSE;
      const gchar* reason = nullptr;
      g_variant_get(parameters, "(b&s)", &ok, &reason);
      line = std::string("respond ") + (ok ? "true " : "false ") + reason;
    }
    {
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back(line);
    }
    self->changed_.notify_all();
    g_dbus_method_invocation_return_value(invocation, reply);
  }

  static GDBusNodeInfo* node() {
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.gnome.SessionManager'>"
        "<method name='RegisterClient'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='o' direction='out'/></method>"
        "<method name='Inhibit'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='u' direction='out'/></method>"
        "<method name='Uninhibit'><arg type='u' direction='in'/></method>"
        "</interface><interface name='org.gnome.SessionManager.ClientPrivate'>"
        "<method name='EndSessionResponse'><arg type='b' direction='in'/><arg type='s' direction='in'/></method>"
        "<signal name='Stop'/><signal name='QueryEndSession'><arg type='u'/></signal>"
        "<signal name='EndSession'><arg type='u'/></signal><signal name='CancelEndSession'/>"
        "</interface></node>",
        nullptr);
    return info;
  }
  static constexpr GDBusInterfaceVTable kCalls = {on_call, nullptr, nullptr, {}};

  std::string client_;
  std::vector<std::string> calls_;
};

class LoginManagerStandIn : public bv::testing::BusStandIn {
 public:
  explicit LoginManagerStandIn(std::string address) {
    start(std::move(address), "org.freedesktop.login1", {{"/org/freedesktop/login1", node()->interfaces[0], &kCalls}},
          this);
  }
  ~LoginManagerStandIn() {
    stop();
    for (int fd : held_) ::close(fd);
  }

  // The locks asked for, as "<what> <who> <mode> <why>".
  std::vector<std::string> locks() {
    std::lock_guard lock(mutex_);
    return locks_;
  }
  bool wait_for_lock(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return !locks_.empty(); });
  }
  // Whether every lock handed out was let go: its pipe's other end is closed.
  bool locks_released() {
    std::lock_guard lock(mutex_);
    for (int fd : held_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) != 1 || !(p.revents & (POLLHUP | POLLIN))) return false;
    }
    return !held_.empty();
  }
  bool announce_shutdown() {
    return g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                         "PrepareForShutdown", g_variant_new("(b)", TRUE), nullptr);
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<LoginManagerStandIn*>(data);
    if (g_strcmp0(method, "Inhibit") != 0) {
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    const gchar *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "no pipe");
      return;
    }
    GUnixFDList* list = g_unix_fd_list_new_from_array(&fds[1], 1);  // takes the write end
    {
      std::lock_guard lock(self->mutex_);
      self->locks_.push_back(std::string(what) + " " + who + " " + mode + " " + why);
      self->held_.push_back(fds[0]);
    }
    self->changed_.notify_all();
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), list);
    g_object_unref(list);
  }

  static GDBusNodeInfo* node() {
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.login1.Manager'>"
        "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='h' direction='out'/></method>"
        "<signal name='PrepareForShutdown'><arg type='b'/></signal>"
        "</interface></node>",
        nullptr);
    return info;
  }
  static constexpr GDBusInterfaceVTable kCalls = {on_call, nullptr, nullptr, {}};

  std::vector<std::string> locks_;
  std::vector<int> held_;  // the read ends of the locks handed out
};

}  // namespace bv::desktop::testing

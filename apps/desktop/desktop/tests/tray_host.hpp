#pragma once
// A desktop's status area as the test's own: a StatusNotifierWatcher on a
// session bus that takes the items registered with it, and the host's side
// of a tray that reads an item's properties and menu and clicks them. The
// host may be left out (a watcher whose tray draws nothing) and come and go
// as a desktop's panel does. The
// watcher answers on a thread of its own, so that a program in this process
// or another can register while the test waits; calls to an item are made
// from the calling thread and wait for its answer, so a test whose own loop
// runs the item makes them from another thread.
#include <gio/gio.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "test-support/bus_stand_in.hpp"

namespace bv::desktop::testing {

class TrayHost : public bv::testing::BusStandIn {
 public:
  // Where an item is reached: its connection and the name or path it gave.
  struct Item {
    std::string sender;
    std::string service;  // a bus name, or an object path on the sender
    std::string name() const { return service.starts_with("/") ? sender : service; }
    std::string path() const { return service.starts_with("/") ? service : "/StatusNotifierItem"; }
  };

  // Connects to the bus at `address` and owns the watcher's name there,
  // with a host registered or none.
  explicit TrayHost(std::string address, bool host_registered = true) : host_registered_(host_registered) {
    start(std::move(address), "org.kde.StatusNotifierWatcher",
          {{"/StatusNotifierWatcher", node()->interfaces[0], &kCalls}}, this);
  }
  ~TrayHost() { stop(); }

  // A host registers or goes, with the signal a watcher sends for it.
  void set_host_registered(bool registered) {
    {
      std::lock_guard lock(mutex_);
      host_registered_ = registered;
    }
    (void)g_dbus_connection_emit_signal(bus_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                        registered ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered",
                                        nullptr, nullptr);
  }

  // The first item registered, once one is.
  std::optional<Item> wait_for_item(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [this] { return !items_.empty(); })) return std::nullopt;
    return items_.front();
  }

  // A call to the item's object at `path` (its own when empty); the reply,
  // or null with the error's text in `error`.
  GVariant* call(const Item& item, const char* interface, const char* method, GVariant* args,
                 std::string* error = nullptr, const std::string& path = {}) {
    GError* e = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, item.name().c_str(), path.empty() ? item.path().c_str() : path.c_str(),
                                                  interface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 30'000,
                                                  nullptr, &e);
    if (e) {
      if (error) *error = e->message;
      g_error_free(e);
    }
    return reply;
  }

  // Chooses the entry of the item's menu with this label, as a click on it
  // in the tray's menu does; false (with the error's text) when there is none.
  bool choose(const Item& item, const std::string& label, std::string* error = nullptr) {
    auto found = entry(item, label, error);
    if (!found) return false;
    GVariant* done = call(item, "com.canonical.dbusmenu", "Event",
                          g_variant_new("(isvu)", found->id, "clicked", g_variant_new_int32(0), 0u), error, found->menu);
    if (done) g_variant_unref(done);
    return done != nullptr;
  }

  // Whether the menu shows the entry with this label enabled.
  bool enabled(const Item& item, const std::string& label) {
    auto found = entry(item, label);
    return found && found->enabled;
  }

  struct Entry {
    std::string menu;  // the menu's object path
    gint32 id = 0;
    bool enabled = true;  // an entry without the property is enabled
  };
  // The menu's entry with this label, or none with the reason in `error`.
  std::optional<Entry> entry(const Item& item, const std::string& label, std::string* error = nullptr) {
    GVariant* path = property(item, "org.kde.StatusNotifierItem", "Menu");
    if (!path) {
      if (error) *error = "the item has no menu";
      return std::nullopt;
    }
    Entry found;
    found.menu = g_variant_get_string(path, nullptr);
    g_variant_unref(path);
    GVariant* layout = call(item, "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), error, found.menu);
    if (!layout) return std::nullopt;
    bool seen = false;
    GVariantIter* children = nullptr;
    g_variant_get(layout, "(u(ia{sv}av))", nullptr, nullptr, nullptr, &children);
    GVariant* child = nullptr;
    while (g_variant_iter_loop(children, "v", &child)) {
      gint32 id = 0;
      GVariant* props = nullptr;
      g_variant_get(child, "(i@a{sv}av)", &id, &props, nullptr);
      const gchar* text = nullptr;
      if (g_variant_lookup(props, "label", "&s", &text) && label == text) {
        seen = true;
        found.id = id;
        gboolean on = TRUE;
        found.enabled = !g_variant_lookup(props, "enabled", "b", &on) || on;
      }
      g_variant_unref(props);
    }
    g_variant_iter_free(children);
    g_variant_unref(layout);
    if (!seen) {
      if (error) *error = "the menu has no entry " + label;
      return std::nullopt;
    }
    return found;
  }

  // One property of the item (the caller unrefs it); null when it has none.
  GVariant* property(const Item& item, const char* interface, const char* name, const std::string& path = {}) {
    GVariant* reply = call(item, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name),
                           nullptr, path);
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }

 private:
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<TrayHost*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      {
        std::lock_guard lock(self->mutex_);
        self->items_.push_back({sender ? sender : "", service ? service : ""});
      }
      self->changed_.notify_all();
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                               gpointer data) {
    auto* self = static_cast<TrayHost*>(data);
    std::lock_guard lock(self->mutex_);
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(self->host_registered_);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    std::vector<std::string> names;
    for (const auto& i : self->items_) names.push_back(i.service);
    std::vector<const char*> list;
    for (const auto& n : names) list.push_back(n.c_str());
    return g_variant_new_strv(list.data(), static_cast<gssize>(list.size()));
  }

  static GDBusNodeInfo* node() {
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/></method>"
        "<method name='RegisterStatusNotifierHost'><arg name='service' type='s' direction='in'/></method>"
        "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<property name='ProtocolVersion' type='i' access='read'/>"
        "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
        "<signal name='StatusNotifierHostRegistered'/>"
        "<signal name='StatusNotifierHostUnregistered'/>"
        "</interface></node>",
        nullptr);
    return info;
  }
  static constexpr GDBusInterfaceVTable kCalls = {on_call, on_property, nullptr, {}};

  bool host_registered_;
  std::vector<Item> items_;
};

}  // namespace bv::desktop::testing

#pragma once
// A service of the test's own on a D-Bus bus: one connection, its objects
// and its well-known name, answered on a thread of its own so that a program
// in this process or another can call it while the test waits. A stand-in
// derives from it, starts it in its constructor and stops it first in its
// destructor, before the members its calls touch go.
//
// The loop is ended through its own context: a g_main_loop_quit from another
// thread before the loop runs is lost, and the join then waits for good (a
// stand-in ended as soon as it was started, its calls answered without its
// loop, did so on a busy machine).
#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bv::testing {

class BusStandIn {
 public:
  BusStandIn(const BusStandIn&) = delete;
  BusStandIn& operator=(const BusStandIn&) = delete;

  // Whether the name and every object are the stand-in's.
  bool ready() {
    std::lock_guard lock(mutex_);
    return owned_;
  }

 protected:
  // One object: its path, the interface it answers there and the calls' table.
  struct Object {
    const char* path;
    GDBusInterfaceInfo* interface;
    const GDBusInterfaceVTable* vtable;
  };

  BusStandIn() = default;
  ~BusStandIn() { stop(); }

  // Connects to the bus at `address`, registers `objects` with `self` as the
  // calls' data and owns `name`; returns once that is done or failed.
  void start(std::string address, std::string name, std::vector<Object> objects, void* self) {
    thread_ = std::thread([this, address = std::move(address), name = std::move(name), objects = std::move(objects),
                           self] { run(address, name, objects, self); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return started_; });
  }

  // Ends the loop and the connection, which gives the name up as a service
  // that ends does; a second call does nothing.
  void stop() {
    if (!thread_.joinable()) return;
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; }, loop_,
        nullptr);
    g_source_attach(quit, context_);
    g_source_unref(quit);
    thread_.join();
  }

  GDBusConnection* bus_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;

 private:
  void run(const std::string& address, const std::string& name, const std::vector<Object>& objects, void* self) {
    GMainContext* context = context_ = g_main_context_new();
    g_main_context_push_thread_default(context);
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    std::vector<guint> registered;
    bool owned = false;
    if (bus_) {
      owned = true;
      for (const auto& o : objects) {
        const guint id =
            g_dbus_connection_register_object(bus_, o.path, o.interface, o.vtable, self, nullptr, nullptr);
        if (id == 0) owned = false;
        else registered.push_back(id);
      }
      GVariant* reply = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", name.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          10'000, nullptr, nullptr);
      guint32 answer = 0;
      if (reply) {
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
      }
      owned = owned && answer == 1;
    }
    loop_ = g_main_loop_new(context, FALSE);
    {
      std::lock_guard lock(mutex_);
      owned_ = owned;
      started_ = true;
    }
    changed_.notify_all();
    g_main_loop_run(loop_);
    for (guint id : registered) g_dbus_connection_unregister_object(bus_, id);
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  bool started_ = false;
  bool owned_ = false;
};

}  // namespace bv::testing

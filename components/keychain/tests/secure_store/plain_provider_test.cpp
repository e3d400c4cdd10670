// A provider that offers only the "plain" transfer: libsecret would fall back
// to it by itself; the store must refuse before any secret moves.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "keychain/secret_service.hpp"
#include "test_keyring.hpp"

namespace bv::keychain {
namespace {
namespace BV_UNITY_ID {

constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.Secret.Service'>"
    "<method name='OpenSession'><arg type='s' direction='in'/><arg type='v' direction='in'/>"
    "<arg type='v' direction='out'/><arg type='o' direction='out'/></method>"
    "<method name='SearchItems'><arg type='a{ss}' direction='in'/><arg type='ao' direction='out'/>"
    "<arg type='ao' direction='out'/></method>"
    "</interface></node>";

// Owns "org.freedesktop.secrets" on the private bus from its own thread.
class PlainOnlyProvider {
 public:
  PlainOnlyProvider() {
    thread_ = std::thread([this] { run(); });
    while (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~PlainOnlyProvider() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  std::atomic<int> plain_sessions{0};
  std::atomic<int> searches{0};

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* args, GDBusMethodInvocation* call, gpointer self_ptr) {
    auto* self = static_cast<PlainOnlyProvider*>(self_ptr);
    if (g_strcmp0(method, "SearchItems") == 0) {
      ++self->searches;
      g_dbus_method_invocation_return_value(call, g_variant_new("(@ao@ao)", g_variant_new_objv(nullptr, 0),
                                                                g_variant_new_objv(nullptr, 0)));
      return;
    }
    const gchar* algorithm = nullptr;
    GVariant* input = nullptr;
    g_variant_get(args, "(&sv)", &algorithm, &input);
    g_variant_unref(input);
    if (g_strcmp0(algorithm, "plain") == 0) {
      ++self->plain_sessions;
      g_dbus_method_invocation_return_value(
          call, g_variant_new("(vo)", g_variant_new_string(""), "/org/freedesktop/secrets/session/s1"));
    } else {
      g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.NotSupported",
                                                 "only plain transfers here");
    }
  }

  void run() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        g_getenv("DBUS_SESSION_BUS_ADDRESS"),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(connection, "/org/freedesktop/secrets", node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (owned) g_variant_unref(owned);
    ready_ = true;
    g_main_loop_run(loop_);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    g_dbus_node_info_unref(node);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  GMainLoop* loop_ = nullptr;
  std::atomic<bool> ready_{false};
  std::thread thread_;
};

TEST(PlainOnlyProvider, IsRefusedAsNoSecureStoreBeforeAnyCall) {
  testing::use_private_bus();
  PlainOnlyProvider provider;
  EXPECT_EQ(open_secret_service("read").error(), SecureStoreError::no_secure_store());
  const SecureStore& store = *secret_service_store();
  EXPECT_EQ(store.read("s", "a").error(), SecureStoreError::no_secure_store());
  EXPECT_EQ(store.write("s", "a", "l", Secret(std::string_view("x"))).error(), SecureStoreError::no_secure_store());
  EXPECT_GE(provider.plain_sessions.load(), 1) << "libsecret fell back to plain, and only our check refused it";
  EXPECT_EQ(provider.searches.load(), 0);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::keychain

// A provider that offers only the "plain" transfer: libsecret would fall back
// to it by itself; the store must refuse before any secret moves.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>

#include "keychain/secret_service.hpp"
#include "test-support/bus_stand_in.hpp"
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
class PlainOnlyProvider final : public bv::testing::BusStandIn {
 public:
  PlainOnlyProvider() {
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    start(address ? address : "", "org.freedesktop.secrets",
          {{"/org/freedesktop/secrets", node()->interfaces[0], &kCalls}}, this);
  }
  // Stopping here, before the counters are destroyed, matters because on_call reaches them through
  // the raw self pointer.
  ~PlainOnlyProvider() { stop(); }
  std::atomic<int> plain_sessions{0};
  std::atomic<int> searches{0};

 private:
  static GDBusNodeInfo* node() {
    // Parsed once and kept for the life of the process; interfaces[0] exists because the XML
    // declares one interface.
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    return info;
  }
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* args, GDBusMethodInvocation* call, gpointer self_ptr) {
    auto* self = static_cast<PlainOnlyProvider*>(self_ptr);
    if (g_strcmp0(method, "SearchItems") == 0) {
      ++self->searches;
      // The @ao items take prebuilt arrays, here two empty ones: no unlocked and no locked
      // matches.
      g_dbus_method_invocation_return_value(call, g_variant_new("(@ao@ao)", g_variant_new_objv(nullptr, 0),
                                                                g_variant_new_objv(nullptr, 0)));
      return;
    }
    const gchar* algorithm = nullptr;
    GVariant* input = nullptr;
    // "&s" borrows the string from args, while "v" hands over a reference, so input is released
    // and algorithm is not.
    g_variant_get(args, "(&sv)", &algorithm, &input);
    g_variant_unref(input);
    if (g_strcmp0(algorithm, "plain") == 0) {
      ++self->plain_sessions;
      g_dbus_method_invocation_return_value(
          call, g_variant_new("(vo)", g_variant_new_string(""), "/org/freedesktop/secrets/session/s1"));
    } else {
      // NotSupported is the answer that makes libsecret try again with "plain".
      g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.NotSupported",
                                                 "only plain transfers here");
    }
  }

  static constexpr GDBusInterfaceVTable kCalls = {on_call, nullptr, nullptr, {}};
};

TEST(PlainOnlyProvider, IsRefusedAsNoSecureStoreBeforeAnyCall) {
  // Must come before the provider, whose constructor reads the bus address from the environment.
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

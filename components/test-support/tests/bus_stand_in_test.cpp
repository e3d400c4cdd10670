// A bus service of the test's own ends when it is ended, however soon after
// its start: ended from the test's thread before its own loop ran, it once
// waited for good.
#include "test-support/bus_stand_in.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace bv::testing {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;

class Quiet final : public BusStandIn {
 public:
  explicit Quiet(const std::string& address, int n) {
    static GDBusNodeInfo* node =
        g_dbus_node_info_new_for_xml("<node><interface name='org.example.Quiet'><method name='Ping'/></interface></node>", nullptr);
    start(address, "org.example.Quiet" + std::to_string(n), {{"/org/example/Quiet", node->interfaces[0], &kCalls}}, this);
  }
  ~Quiet() { stop(); }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                      GDBusMethodInvocation* call, gpointer) {
    g_dbus_method_invocation_return_value(call, nullptr);
  }
  static constexpr GDBusInterfaceVTable kCalls = {on_call, nullptr, nullptr, {}};
};

TEST(BusStandIn, OneEndedAsSoonAsItStartedEnds) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address) GTEST_SKIP() << "needs a session bus (run under dbus-run-session)";
  // The ends run on a thread of their own, left behind should one wait for
  // good, so that such an end fails this test instead of holding it.
  auto owned = std::make_shared<std::promise<int>>();
  auto ended = owned->get_future();
  std::thread([a = std::string(address), owned] {
    int n = 0;
    for (int i = 0; i < 300; ++i) {
      Quiet quiet(a, i);
      n += quiet.ready() ? 1 : 0;
    }
    owned->set_value(n);
  }).detach();
  ASSERT_EQ(ended.wait_for(120s), std::future_status::ready) << "a stand-in's end waited for good";
  EXPECT_EQ(ended.get(), 300);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::testing

// Whether the tray icon can show is watched once the tray is built: a close
// of the main window reads the answer kept and asks the session bus nothing
// (a call there would hold the event loop for up to its 2 s timeout).
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app.hpp"
#include "internal.hpp"
#include "temp_dir.hpp"

namespace bv::desktop {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;

// The calls a monitor of the session bus sees: this process's questions
// about the status notifier watcher and its host, and the marker call that says the
// monitor has seen everything sent before it. Both names are set before the
// monitor starts.
struct BusCalls {
  std::string asker;   // this process's shared connection
  std::string marker;  // the marker's connection
  std::atomic<int> questions{0};
  std::atomic<int> markers{0};
};

// The monitored calls are taken out here (a monitor never answers them);
// everything else, the reply to becoming a monitor among it, goes on.
GDBusMessage* count_call(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
  auto* calls = static_cast<BusCalls*>(data);
  auto text = [](const char* s) { return std::string_view(s ? s : ""); };
  const std::string_view member = text(g_dbus_message_get_member(message));
  const std::string_view sender = text(g_dbus_message_get_sender(message));
  const std::string_view to = text(g_dbus_message_get_destination(message));
  if ((member == "NameHasOwner" || to == "org.kde.StatusNotifierWatcher") && sender == calls->asker) ++calls->questions;
  if (member == "GetId" && sender == calls->marker) ++calls->markers;
  g_object_unref(message);
  return nullptr;
}

GDBusConnection* session_connection() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return g_dbus_connection_new_for_address_sync(
      address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

bool call_bus(GDBusConnection* c, const char* method, GVariant* args) {
  GVariant* reply = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

TEST(TrayPresence, AWindowCloseAsksTheSessionBusNothing) {
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    GTEST_SKIP() << "needs a display and a session bus (run under xvfb-run -a dbus-run-session)";
  auto made = webview_shell::Shell::create({});
  ASSERT_TRUE(made) << made.error();
  auto shell = std::move(*made);
  const WindowIcon icon{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 200)};
  ASSERT_TRUE(detail::build_tray(*shell, icon));
  ASSERT_TRUE(shell->run_until([] { return detail::tray_watch_answered(); }, 30s));
  GDBusConnection* own = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(own, nullptr);

  GDBusConnection* monitor = session_connection();
  GDBusConnection* marker = session_connection();
  ASSERT_NE(monitor, nullptr);
  ASSERT_NE(marker, nullptr);
  BusCalls calls;
  calls.asker = g_dbus_connection_get_unique_name(own);
  calls.marker = g_dbus_connection_get_unique_name(marker);
  g_object_unref(own);
  g_dbus_connection_add_filter(monitor, count_call, &calls, nullptr);
  const char* rules[] = {"type='method_call',member='NameHasOwner'",
                         "type='method_call',destination='org.kde.StatusNotifierWatcher'",
                         "type='method_call',member='GetId'", nullptr};
  GVariant* became = g_dbus_connection_call_sync(monitor, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                                                 g_variant_new("(^asu)", rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                 10000, nullptr, nullptr);
  ASSERT_NE(became, nullptr);
  g_variant_unref(became);

  // Three closes' worth of questions, then the marker.
  for (int i = 0; i < 3; ++i) (void)detail::tray_icon_shown();
  ASSERT_TRUE(call_bus(marker, "GetId", nullptr));
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (calls.markers.load() == 0 && std::chrono::steady_clock::now() < end) g_usleep(10'000);
  EXPECT_EQ(calls.markers.load(), 1);
  EXPECT_EQ(calls.questions.load(), 0);
  g_dbus_connection_close_sync(marker, nullptr, nullptr);
  g_object_unref(marker);
  g_dbus_connection_close_sync(monitor, nullptr, nullptr);
  g_object_unref(monitor);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop

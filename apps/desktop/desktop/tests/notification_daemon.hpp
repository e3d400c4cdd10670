#pragma once
// dbusmock's notification daemon on the test's session bus, its calls logged
// to a file, for tests that check what reaches the desktop's notifications.
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.hpp"
#include "test-support/helper_spawn.hpp"

namespace bv::desktop::testing {

inline bool name_has_owner(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class NotificationDaemon {
 public:
  explicit NotificationDaemon(std::filesystem::path log) : log_(std::move(log)) {
    // It dies with the test program and holds none of its descriptors.
    pid_ = bv::testing::spawn_helper(bv::testing::HelperSpawn(
        {"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon", "-l", log_.string()}));
  }
  ~NotificationDaemon() { bv::testing::end_helper(pid_, false); }
  NotificationDaemon(const NotificationDaemon&) = delete;
  NotificationDaemon& operator=(const NotificationDaemon&) = delete;

  bool started() const { return pid_ > 0; }
  // Whether the daemon owns its name on `bus` within ten seconds.
  bool ready(GDBusConnection* bus) const {
    return wait_until([&] { return name_has_owner(bus, "org.freedesktop.Notifications"); },
                      std::chrono::seconds(10));
  }
  std::string calls() const { return std::filesystem::exists(log_) ? read_text(log_) : std::string(); }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
};

}  // namespace bv::desktop::testing

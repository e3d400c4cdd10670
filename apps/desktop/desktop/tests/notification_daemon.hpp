#pragma once
// dbusmock's notification daemon on the test's session bus, its calls logged
// to a file, for tests that check what reaches the desktop's notifications.
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.hpp"

extern char** environ;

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
    std::vector<std::string> args = {"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon",
                                     "-l", log_.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~NotificationDaemon() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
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

// The remote-start notice through the desktop's notifications, received by
// dbusmock's notification daemon on the test's session bus.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "desktop/app.hpp"
#include "temp_dir.hpp"

extern char** environ;

namespace bv::desktop {
namespace {

using namespace std::chrono_literals;

bool name_has_owner(GDBusConnection* bus, const char* name) {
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
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// dbusmock's notification daemon, its calls logged to a file.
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
  bool started() const { return pid_ > 0; }
  std::string calls() const { return std::filesystem::exists(log_) ? testing::read_text(log_) : std::string(); }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
};

TEST(RemoteStartNotice, TitleAndBodyReachTheNotificationDaemon) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a session bus (run under dbus-run-session)";
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  testing::TempDir dir;
  NotificationDaemon daemon(dir / "calls.log");
  ASSERT_TRUE(daemon.started());
  ASSERT_TRUE(wait_until([&] { return name_has_owner(bus, "org.freedesktop.Notifications"); }, 10s));

  // A capture without sources is enough for the notice: nothing opens a device.
  SoundProbe probe;
  CaptureSession capture;
  ASSERT_TRUE(capture.start(probe, live::CaptureSources{.mic = false, .loopback = false}));
  ASSERT_TRUE(live::notify_remote_start(capture, show_notice));
  EXPECT_TRUE(wait_until(
      [&] {
        const std::string calls = daemon.calls();
        return calls.find("Notify") != std::string::npos &&
               calls.find("A session started from your phone") != std::string::npos &&
               calls.find("Capture is on. End it from the tray or your phone.") != std::string::npos;
      },
      10s))
      << daemon.calls();

  // Without a capture nothing is shown.
  capture.stop();
  const std::size_t before = daemon.calls().size();
  EXPECT_EQ(live::notify_remote_start(capture, show_notice).error(), "no capture session is running");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(daemon.calls().size(), before);
  g_object_unref(bus);
}

}  // namespace
}  // namespace bv::desktop

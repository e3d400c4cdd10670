// What the desktop's notifications show, received by dbusmock's notification
// daemon on the test's session bus: the remote-start notice, and the
// inactivity watcher's warning and end with their duration wording.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/clock.hpp"
#include "desktop/app.hpp"
#include "live/inactivity.hpp"
#include "live/transcript_bridge.hpp"
#include "notification_daemon.hpp"

namespace bv::desktop {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
using testing::NotificationDaemon;
using testing::wait_until;

class DesktopNotices : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a session bus (run under dbus-run-session)";
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus_, nullptr);
    ASSERT_TRUE(daemon_.started());
    ASSERT_TRUE(daemon_.ready(bus_));
  }
  void TearDown() override {
    if (bus_) g_object_unref(bus_);
  }
  bool shown(const std::string& title, const std::string& body) {
    return wait_until(
        [&] {
          const std::string calls = daemon_.calls();
          return calls.find("Notify") != std::string::npos && calls.find(title) != std::string::npos &&
                 calls.find(body) != std::string::npos;
        },
        10s);
  }

  testing::TempDir dir_;
  NotificationDaemon daemon_{dir_ / "calls.log"};
  GDBusConnection* bus_ = nullptr;
};

TEST_F(DesktopNotices, RemoteStartTitleAndBodyReachTheNotificationDaemon) {
  // A capture without sources is enough for the notice: nothing opens a device.
  SoundProbe probe;
  CaptureSession capture;
  ASSERT_TRUE(capture.start(probe, live::CaptureSources{.mic = false, .loopback = false}));
  ASSERT_TRUE(live::notify_remote_start(capture, show_notice));
  EXPECT_TRUE(shown("A session started from your phone", "Capture is on. End it from the tray or your phone."))
      << daemon_.calls();

  // Without a capture nothing is shown.
  capture.stop();
  const std::size_t before = daemon_.calls().size();
  EXPECT_EQ(live::notify_remote_start(capture, show_notice).error(), "no capture session is running");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(daemon_.calls().size(), before);
}

// The watcher's thread body on a manual clock that stops it at `until`, with
// the desktop's notice function as the live session is given it.
void watch_silence(live::InactivitySettings settings, std::chrono::seconds until) {
  struct Stopping final : Sleeper {
    ManualClock clock;
    std::atomic<bool> stop{false};
    std::chrono::nanoseconds until{};
    void sleep_for(std::chrono::nanoseconds d) override {
      clock.advance(d);
      if (clock.now().time_since_epoch() >= until) stop.store(true);
    }
  } sleeper;
  sleeper.until = sleeper.clock.now().time_since_epoch() + until;
  live::ActivityClock activity(sleeper.clock, sleeper.clock.now());
  live::inactivity_watch_thread(nullptr, show_notice, settings, sleeper.stop, activity, sleeper);
}

TEST_F(DesktopNotices, InactivityWarningAndEndReachTheNotificationDaemon) {
  // 90 s of silence warn, the end follows 1 s later: "90 seconds", "1 second"
  // and their sum in the end's body.
  watch_silence({90, 1, 60}, 95s);
  EXPECT_TRUE(shown("Is your interview still going?",
                    "No one has spoken for 90 seconds. Brisvander will end your live session in 1 second. Open "
                    "Brisvander to keep going."))
      << daemon_.calls();
  EXPECT_TRUE(shown("Live session ended",
                    "Brisvander ended your live session after 91 seconds with no speech. It's saved in History."))
      << daemon_.calls();
  // Whole minutes read as minutes, 61 s as seconds.
  watch_silence({60, 120, 60}, 185s);
  EXPECT_TRUE(shown("Is your interview still going?",
                    "No one has spoken for 1 minute. Brisvander will end your live session in 2 minutes."))
      << daemon_.calls();
  EXPECT_TRUE(shown("Live session ended", "after 3 minutes with no speech")) << daemon_.calls();
  watch_silence({61, 1, 60}, 65s);
  EXPECT_TRUE(shown("Is your interview still going?", "No one has spoken for 61 seconds.")) << daemon_.calls();
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop

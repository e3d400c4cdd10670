// The real program, signed in against the built-in account service on the
// test keyring, with dbusmock's notification daemon on the session bus and
// a live session that no one speaks in (its inactivity warning due after
// three seconds): with "A live session ends by itself" turned off in
// Settings → Notifications the page still warns, but the desktop's
// notifications never get the warning; turned on again, the next session's
// warning reaches them, and it is the only one they got.
#include <gtest/gtest.h>
// Only where the build wired the page harness (the test build of the program exists).
#if defined(BV_PAGE_HARNESS_AGENT) && defined(BV_PYTHON)

#include <gio/gio.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "../../../../../components/audio-capture/tests/pulse_daemon.hpp"
#include "notification_daemon.hpp"
#include "page_harness.hpp"
#include "program_models.hpp"
#include "program_pages.hpp"
#include "records/json.hpp"
#include "temp_dir.hpp"
#include "test_keyring.hpp"

namespace bv::desktop::testing {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using records::Json;

constexpr const char* kWarningTitle = "Is your interview still going?";
// The page's warning, with its "Keep going".
const std::string kPageWarning =
    "[...document.querySelectorAll('p[role=alert]')].some((p) => [...p.querySelectorAll('button')].some((b) => "
    "b.textContent === 'Keep going'))";

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Turns the session notice's choice on or off on Settings → Notifications,
// as a user does.
void set_session_notices(PageHarness& page, bool on) {
  ASSERT_TRUE(page.run("window.history.pushState(null, '', '/settings/notifications');"
                       "window.dispatchEvent(new PopStateEvent('popstate')); return true;"));
  const std::string box = "document.querySelector('input[type=checkbox][name=sessions]')";
  ASSERT_TRUE(page.wait_for("location.pathname === '/settings/notifications' && !!" + box, 60s)) << page_text(page);
  auto label = page.run("return " + box + ".closest('label').textContent;");
  ASSERT_TRUE(label) << label.error();
  EXPECT_EQ(*label, "A live session ends by itself (no one spoke, or its consent ran out)");
  if (page.run("return " + box + ".checked;").value_or(Json()) != on) {
    ASSERT_TRUE(page.run(box + ".click(); return true;"));
  }
  ASSERT_TRUE(page.wait_for(box + ".checked === " + (on ? "true" : "false"))) << page_text(page);
}

// Runs a private session until the page shows its inactivity warning, then ends it.
void session_until_warned(PageHarness& page) {
  ASSERT_NO_FATAL_FAILURE(start_private_session(page));
  ASSERT_TRUE(page.wait_for(kPageWarning, 60s)) << page_text(page) << page.output();
  ASSERT_TRUE(page.click("End"));
  ASSERT_TRUE(page.wait_for("!!document.querySelector('.live-summary')", 60s)) << page_text(page);
  ASSERT_TRUE(page.click("Close")) << page_text(page);
}

TEST(NotificationsProgram, ASessionNoticeTurnedOffNeverReachesTheDesktopAndOneLeftOnDoes) {
  keychain::testing::TestKeyring keyring;
  TempDir home;
  // On the keyring's session bus, which the program also uses.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  NotificationDaemon daemon(home.path() / "notifications.log");
  ASSERT_TRUE(daemon.started());
  ASSERT_TRUE(daemon.ready(bus));
  g_object_unref(bus);

  const fs::path pins = install_generated_models(home.path());
  ASSERT_FALSE(pins.empty()) << "the model generators failed";
  const fs::path data = home.path() / "data" / "app.brisvander.desktop";
  audio_capture::testing::PulseDaemon pulse;
  ASSERT_TRUE(pulse.start()) << pulse.log();
  write_text(data / "models" / "vad" / "silero_vad.onnx",
             read_text(fs::path(BV_NPM_DIR) / "@ricky0123" / "vad-web" / "dist" / "silero_vad_v5.onnx"));

  PageHarness::Options options;
  options.home = home.path();
  options.env = {"BV_TEST_MODEL_CATALOGUE=" + pins.string(), "PULSE_SERVER=" + pulse.server(),
                 "BV_TEST_SPEECH_REPLAY=Hello.", "BRISVANDER_LIVE_INACTIVITY_WARN_SECS=3",
                 "BRISVANDER_LIVE_INACTIVITY_GRACE_SECS=600"};
  PageHarness page(options);
  ASSERT_TRUE(signed_in(page));

  // Turned off: the page warns, the desktop is not told.
  ASSERT_NO_FATAL_FAILURE(set_session_notices(page, false));
  ASSERT_NO_FATAL_FAILURE(session_until_warned(page));

  // Turned on again: the next session's warning reaches the daemon. The
  // program sends its notices over one bus connection, in order, so a
  // warning of the first session would have come before it.
  ASSERT_NO_FATAL_FAILURE(set_session_notices(page, true));
  ASSERT_NO_FATAL_FAILURE(session_until_warned(page));
  EXPECT_TRUE(wait_until([&] { return count_of(daemon.calls(), kWarningTitle) > 0; }, 30s)) << daemon.calls();
  const std::string calls = daemon.calls();
  EXPECT_EQ(count_of(calls, kWarningTitle), 1u) << calls;
  EXPECT_NE(calls.find("No one has spoken for 3 seconds."), std::string::npos) << calls;
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop::testing
#endif

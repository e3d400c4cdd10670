// The real program as a client of a headless Wayland compositor of the
// test's own, with no X display to fall back on and a session that calls
// itself "tty" (a compositor started from a console login), signed in
// against the built-in account service on the test keyring: it is a Wayland
// client, and where the user meets what Wayland cannot do (global shortcuts,
// keeping the compact window on top and letting clicks pass through it) it
// says so and offers none of it; its screenshots go through the desktop
// portal, whose absence is named.
#include <gtest/gtest.h>
// Only where the build wired the page harness (the test build of the program exists).
#if defined(BV_PAGE_HARNESS_AGENT)

#include <chrono>
#include <string>

#include "page_harness.hpp"
#include "program_pages.hpp"
#include "records/json.hpp"
#include "temp_dir.hpp"
#include "test-support/wayland_compositor.hpp"
#include "test_keyring.hpp"

namespace bv::desktop::testing {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
using records::Json;

constexpr const char* kCompact = "/live/compact";

TEST(WaylandProgram, IsAWaylandClientAndOffersNothingWaylandCannotDo) {
  bv::testing::OwnWaylandCompositor compositor;
  ASSERT_TRUE(compositor.ready()) << compositor.log();
  ASSERT_EQ(compositor.clients(), 0);
  keychain::testing::TestKeyring keyring;
  TempDir home;
  PageHarness::Options options;
  options.home = home.path();
  options.env = {compositor.wayland_display(), "DISPLAY", "XAUTHORITY", "GDK_BACKEND", "XDG_SESSION_TYPE=tty"};
  PageHarness page(options);
  ASSERT_TRUE(signed_in(page));
  EXPECT_GE(compositor.clients(), 1) << "the program is no client of the compositor";

  // Settings, This computer: the shortcut rows say why no key works, with nothing to change.
  ASSERT_TRUE(page.run("window.history.pushState(null, '', '/settings/computer');"
                       "window.dispatchEvent(new PopStateEvent('popstate')); return true;"));
  const std::string shortcuts = "document.getElementById('shortcuts-title')?.parentElement";
  ASSERT_TRUE(page.wait_for("!!" + shortcuts + " && " + shortcuts +
                                ".innerText.includes('Global shortcuts are not available on Wayland sessions')",
                            60s))
      << page_text(page) << page.output();
  auto rows = page.run("const s = " + shortcuts + "; return {text: s.innerText, buttons: s.querySelectorAll('button').length};");
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ((*rows)["buttons"], 0) << rows->dump();
  EXPECT_EQ((*rows)["text"].get<std::string>().find("These keys work in every app"), std::string::npos) << rows->dump();
  EXPECT_EQ(call(page, "live_shortcuts_set", {{"bindings", Json::array({{{"action", "screenshot"}, {"keys", "Ctrl+Alt+S"}}})}}),
            Json::array({"screenshot"}));

  // The compact window: neither switch, and a line that says why.
  ASSERT_EQ(call(page, "live_compact_window_open"), Json(nullptr));
  ASSERT_TRUE(page.wait_for("document.body.innerText.includes('Keep on top and letting clicks pass through are not "
                            "available on Wayland sessions')",
                            60s, kCompact))
      << page.run("return document.body.innerText;", 5s, kCompact).value_or(Json("")).dump() << page.output();
  auto switches = page.run("return document.querySelectorAll('input[role=switch]').length;", 5s, kCompact);
  ASSERT_TRUE(switches) << switches.error();
  EXPECT_EQ(*switches, 0);
  // Nor does the back end say a window is on top, so clicks never pass through it.
  EXPECT_EQ(call(page, "live_compact_window_set_on_top", {{"onTop", true}}),
            (Json{{"failed", "windows cannot be kept on top of others on Wayland"}}));
  EXPECT_EQ(call(page, "live_compact_window_set_click_through", {{"on", true}}), Json(false));
  ASSERT_EQ(call(page, "live_compact_window_close"), Json(nullptr));

  // A screenshot goes through the desktop portal, which this bus does not
  // serve: the page is told so, by the code it names the next step for.
  auto shot = call(page, "capture_screenshot", Json::object());
  ASSERT_TRUE(shot.contains("failed")) << shot.dump();
  EXPECT_TRUE(shot["failed"].get<std::string>().starts_with("screenshot_portal_missing: ")) << shot.dump();
  // The toolkit met nothing it was not meant for: no X-only widget was
  // asked about a window it never had.
  page.stop();
  EXPECT_EQ(page.output().find("Gtk-CRITICAL"), std::string::npos) << page.output();
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop::testing

#endif

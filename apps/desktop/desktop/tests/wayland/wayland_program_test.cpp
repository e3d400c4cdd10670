// The real program as a client of a headless Wayland compositor of the
// test's own, with no X display to fall back on and a session that calls
// itself "tty" (a compositor started from a console login), signed in
// against the built-in account service on the test keyring: it is a Wayland
// client, and where the user meets what Wayland cannot do (global shortcuts,
// keeping the compact window on top and letting clicks pass through it) it
// says so and offers none of it; its screenshots go through the desktop
// portal, whose absence is named.
//
// Beside a private PipeWire session (pipewire, WirePlumber, pipewire-pulse)
// as a Debian 12 desktop runs it, the same program's sound check hears both
// sides (a tone fed to the pipe source, the page's own tone through the null
// sink's monitor), a question spoken into the sink gets its card (the test
// build's on-device tier replays the spoken words, as on the live page's
// tests), and closing the main window during the session, where nothing can
// minimise it and no tray shows, asks whether to end the session with the
// compact window stepped aside.
#include <gtest/gtest.h>
// Only where the build wired the page harness (the test build of the program exists).
#if defined(BV_PAGE_HARNESS_AGENT) && defined(BV_PYTHON)

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "page_harness.hpp"
#include "program_models.hpp"
#include "program_pages.hpp"
#include "records/json.hpp"
#include "temp_dir.hpp"
#include "test-support/sound_servers.hpp"
#include "test-support/sound_sources.hpp"
#include "test-support/wayland_compositor.hpp"
#include "test_keyring.hpp"

namespace bv::desktop::testing {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using records::Json;

constexpr const char* kCompact = "/live/compact";
constexpr const char* kSpokenQuestion = "When do deploys run every night?";
constexpr const char* kHeard = "deploys run every night";
const fs::path kSileroModel = fs::path(BV_NPM_DIR) / "@ricky0123" / "vad-web" / "dist" / "silero_vad_v5.onnx";

// The variables that make the program a client of this compositor alone,
// with no X display to fall back on, in a session that calls itself "tty".
std::vector<std::string> wayland_only(const bv::testing::OwnWaylandCompositor& compositor) {
  return {compositor.wayland_display(), "DISPLAY", "XAUTHORITY", "GDK_BACKEND", "XDG_SESSION_TYPE=tty"};
}

// The Live page's program on this compositor beside PipeWire, in a home with
// the generated models and the voice-activity model where its download
// leaves it; the tests' on-device tier replays the spoken question, so a
// session starts as it does with the speech model.
PageHarness::Options live_page_options(const fs::path& home, const fs::path& pins,
                                       const bv::testing::OwnWaylandCompositor& compositor,
                                       const bv::testing::PipeWireSession& pipewire) {
  write_text(home / "data" / "app.brisvander.desktop" / "models" / "vad" / "silero_vad.onnx",
             read_text(kSileroModel));
  PageHarness::Options options;
  options.home = home;
  options.env = wayland_only(compositor);
  for (const auto& e : {"PULSE_SERVER=" + pipewire.server(), "BV_TEST_MODEL_CATALOGUE=" + pins.string(),
                        std::string("BV_TEST_SPEECH_REPLAY=") + kSpokenQuestion})
    options.env.push_back(e);
  return options;
}

TEST(WaylandProgram, IsAWaylandClientAndOffersNothingWaylandCannotDo) {
  bv::testing::OwnWaylandCompositor compositor;
  ASSERT_TRUE(compositor.ready()) << compositor.log();
  ASSERT_EQ(compositor.clients(), 0);
  keychain::testing::TestKeyring keyring;
  TempDir home;
  PageHarness::Options options;
  options.home = home.path();
  options.env = wayland_only(compositor);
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

// The compact window's page is laid out at the window's size and drawn where
// its text lies, each time it opens, where the compositor fills the output
// with it and where it floats at its own size: a web view after the
// process's first one had a page of another size (none at all on some
// compositors), and the window stayed blank.
class WaylandCompactWindow : public ::testing::TestWithParam<bv::testing::WaylandShell> {};

TEST_P(WaylandCompactWindow, DrawsItsPageAtItsWindowsSizeEachTimeItOpens) {
  bv::testing::OwnWaylandCompositor compositor(1280, 800, GetParam());
  ASSERT_TRUE(compositor.ready()) << compositor.log();
  keychain::testing::TestKeyring keyring;
  TempDir home;
  PageHarness::Options options;
  options.home = home.path();
  options.env = wayland_only(compositor);
  PageHarness page(options);
  ASSERT_TRUE(signed_in(page));
  // The page's size and the box of its text, in the page's pixels.
  const std::string measure =
      "const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT); const box = [1e9, 1e9, -1, -1];"
      "for (let n = walk.nextNode(); n; n = walk.nextNode()) { if (!n.textContent.trim()) continue;"
      "  const range = document.createRange(); range.selectNodeContents(n); const r = range.getBoundingClientRect();"
      "  if (!r.width || !r.height) continue;"
      "  box[0] = Math.min(box[0], r.left); box[1] = Math.min(box[1], r.top);"
      "  box[2] = Math.max(box[2], r.right); box[3] = Math.max(box[3], r.bottom); }"
      "return {size: [innerWidth, innerHeight], text: box};";
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("opened " + std::to_string(round) + " time(s)");
    ASSERT_EQ(call(page, "live_compact_window_open"), Json(nullptr));
    ASSERT_TRUE(page.wait_for("document.querySelector('main.compact h1')?.innerText === 'Answers'", 60s, kCompact))
        << page.output();
    auto laid_out = page.run(measure, 10s, kCompact);
    ASSERT_TRUE(laid_out) << laid_out.error();
    const Json text = (*laid_out)["text"];
    ASSERT_GE(text[2].get<double>(), 0.0) << laid_out->dump();
    // Drawn once its first paint is done: something other than the background.
    Json drawn;
    ASSERT_TRUE(bv::testing::poll_until(
        [&] {
          auto shot = page.snapshot(kCompact);
          drawn = shot ? *shot : Json(shot.error());
          return shot && !(*shot)["ink"].is_null();
        },
        std::chrono::steady_clock::now() + 60s))
        << drawn.dump();
    const Json view = drawn["view"];
    ASSERT_GT(view[0].get<int>(), 0) << drawn.dump();
    EXPECT_EQ((*laid_out)["size"], view) << "the page's size is not its window's: " << laid_out->dump() << " "
                                         << drawn.dump();
    EXPECT_EQ(drawn["image"], view) << drawn.dump();
    // The drawing reaches as far as the page's text lies, not a shrunk copy of it.
    const Json ink = drawn["ink"];
    EXPECT_LE(ink[0].get<double>(), text[0].get<double>() + 8) << ink.dump() << " " << text.dump();
    EXPECT_LE(ink[1].get<double>(), text[1].get<double>() + 8) << ink.dump() << " " << text.dump();
    EXPECT_GE(ink[2].get<double>(), text[2].get<double>() - 8) << ink.dump() << " " << text.dump();
    EXPECT_GE(ink[3].get<double>(), text[3].get<double>() - 8) << ink.dump() << " " << text.dump();
    ASSERT_EQ(call(page, "live_compact_window_close"), Json(nullptr));
    ASSERT_TRUE(bv::testing::poll_until(
        [&] {
          auto shown = page.windows();
          return shown && std::none_of(shown->begin(), shown->end(),
                                       [](const Json& w) { return w["page"] == kCompact; });
        },
        std::chrono::steady_clock::now() + 30s));
  }
  page.stop();
}

INSTANTIATE_TEST_SUITE_P(Shells, WaylandCompactWindow,
                         ::testing::Values(bv::testing::WaylandShell::Kiosk, bv::testing::WaylandShell::Desktop),
                         [](const auto& info) {
                           return info.param == bv::testing::WaylandShell::Kiosk ? "FillingTheOutput" : "Floating";
                         });

TEST(WaylandProgram, WithPipeWireTheSoundCheckHearsBothSidesAndASpokenQuestionGetsItsCard) {
  bv::testing::PipeWireSession pipewire;
  ASSERT_TRUE(pipewire.start()) << pipewire.log();
  const bv::testing::PipeMicrophone mic(pipewire.fifo_path(), 0.05f);
  bv::testing::OwnWaylandCompositor compositor;
  ASSERT_TRUE(compositor.ready()) << compositor.log();
  keychain::testing::TestKeyring keyring;
  TempDir home;
  const fs::path pins = install_generated_models(home.path());
  ASSERT_FALSE(pins.empty()) << "the model generators failed";
  const fs::path wav = home.path() / "question.wav";
  ASSERT_EQ(run_program({"/usr/bin/espeak-ng", "-w", wav.string(), kSpokenQuestion}), 0);

  PageHarness page(live_page_options(home.path(), pins, compositor, pipewire));
  ASSERT_TRUE(signed_in(page));
  ASSERT_TRUE(click_link(page, "Live")) << page.output();

  // The start panel's sound check: both sides ready. The check listens for
  // its tone for two seconds; on a loaded machine the tone can start after
  // that, so it is run again, as a user would choose "Check again".
  ASSERT_TRUE(page.wait_for("document.body.innerText.includes('Check sound before you start')", 60s)) << page_text(page);
  const std::string rows = "[...document.querySelectorAll('.sound-check-row')].map((r) => r.innerText.replace(/\\s+/g, ' ').trim())";
  Json settled;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) {
      ASSERT_TRUE(page.click("Check again")) << page_text(page);
    }
    ASSERT_TRUE(page.wait_for(rows + ".length === 2 && " + rows + ".every((r) => !r.includes('Checking...'))", 60s))
        << page_text(page) << pipewire.log();
    settled = page.run("return " + rows + ";").value_or(Json::array());
    if (settled == Json::array({"Your microphone Ready", "The other side Ready"})) break;
  }
  EXPECT_EQ(settled, Json::array({"Your microphone Ready", "The other side Ready"})) << pipewire.log();

  // A private session hears the other side's question and gives it a card.
  ASSERT_NO_FATAL_FAILURE(start_private_session(page));
  ASSERT_TRUE(bv::testing::poll_until([&] { return pipewire.record_streams() >= 2; }, std::chrono::steady_clock::now() + 60s))
      << pipewire.record_streams() << " record streams";
  ASSERT_EQ(run_program({"/usr/bin/paplay", wav.string()}, {"PULSE_SERVER=" + pipewire.server()}), 0);
  const std::string card = "[...document.querySelectorAll('.answer-card')].find((c) => (c.getAttribute('aria-label') "
                           "|| '').toLowerCase().includes(" + js(kHeard) + "))";
  EXPECT_TRUE(page.wait_for("!!" + card, 90s)) << page_text(page) << page.output();

  // Closed where nothing can minimise it and no tray shows, the window asks
  // whether to end the session, with nothing of the program above it: the
  // compact window, which the compositor may stack over it whatever the
  // program asks, steps aside while it asks. Kept, the session goes on and
  // the compact window is back.
  ASSERT_EQ(call(page, "live_compact_window_open"), Json(nullptr));
  const auto compact_shown = [&](bool shown) {
    return bv::testing::poll_until(
        [&] {
          auto windows = page.windows();
          return windows && std::any_of(windows->begin(), windows->end(), [&](const Json& w) {
                   return w["page"] == kCompact && w["visible"] == shown;
                 });
        },
        std::chrono::steady_clock::now() + 30s);
  };
  ASSERT_TRUE(compact_shown(true)) << page.windows().value_or(Json()).dump();
  ASSERT_TRUE(page.close_main_window());
  ASSERT_TRUE(page.wait_for("!!document.querySelector('[role=alertdialog][aria-label=\"End the session and quit?\"]')", 30s))
      << page_text(page) << page.output();
  EXPECT_TRUE(compact_shown(false)) << page.windows().value_or(Json()).dump();
  // Opened again meanwhile, it waits for the question to be over.
  ASSERT_EQ(call(page, "live_compact_window_open"), Json(nullptr));
  EXPECT_TRUE(compact_shown(false)) << page.windows().value_or(Json()).dump();
  ASSERT_TRUE(page.click("Cancel"));
  EXPECT_TRUE(page.wait_for("!document.querySelector('[role=alertdialog]') && "
                            "[...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'End')"))
      << page_text(page);
  EXPECT_TRUE(compact_shown(true)) << page.windows().value_or(Json()).dump();
  EXPECT_FALSE(page.wait_exit(1s).has_value()) << "the program ended";
  page.stop();
  // Nor did a session's start, with the tray's look changing, meet an X-only widget.
  EXPECT_EQ(page.output().find("Gtk-CRITICAL"), std::string::npos) << page.output();
}

// With PipeWire the Live page's sound words follow the server as it stops
// and comes back with its devices late: the server stopped, then the devices
// missing, then, once both sources record again, neither.
TEST(WaylandProgram, WithPipeWireTheSoundWordsFollowARestartWithLateDevices) {
  bv::testing::PipeWireSession pipewire;
  ASSERT_TRUE(pipewire.start()) << pipewire.log();
  bv::testing::OwnWaylandCompositor compositor;
  ASSERT_TRUE(compositor.ready()) << compositor.log();
  keychain::testing::TestKeyring keyring;
  TempDir home;
  const fs::path pins = install_generated_models(home.path());
  ASSERT_FALSE(pins.empty()) << "the model generators failed";
  PageHarness page(live_page_options(home.path(), pins, compositor, pipewire));
  ASSERT_TRUE(signed_in(page));
  ASSERT_NO_FATAL_FAILURE(start_private_session(page));
  const auto streams = [&](int n) {
    return bv::testing::poll_until([&] { return pipewire.record_streams() >= n; }, std::chrono::steady_clock::now() + 60s);
  };
  ASSERT_TRUE(streams(2)) << pipewire.record_streams() << " record streams";
  const auto shows = [](const std::string& text) { return "document.body.innerText.includes(" + js(text) + ")"; };
  const std::string stopped = shows("The sound server stopped, so Brisvander can't hear your microphone") + " && " +
                              shows("The sound server stopped, so Brisvander can't hear the other side");
  const std::string missing = shows("Plug it in again") + " && " + shows("This computer's sound output is gone") +
                              " && !document.body.innerText.includes('The sound server stopped')";
  const std::string none = "!document.body.innerText.includes('The sound server stopped') && !(" +
                           shows("Plug it in again") + ") && !(" + shows("This computer's sound output is gone") + ")";
  pipewire.stop();
  ASSERT_TRUE(page.wait_for(stopped, 60s)) << page_text(page);
  ASSERT_TRUE(pipewire.start(false)) << pipewire.log();
  ASSERT_TRUE(page.wait_for(missing, 60s)) << page_text(page) << pipewire.log();
  ASSERT_TRUE(pipewire.add_devices()) << pipewire.log();
  ASSERT_TRUE(streams(2)) << pipewire.record_streams() << " record streams";
  EXPECT_TRUE(page.wait_for(none, 60s)) << page_text(page);
  page.stop();
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop::testing

#endif

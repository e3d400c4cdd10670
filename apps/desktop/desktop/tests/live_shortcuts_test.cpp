// Live shortcuts on real key grabs: an X server of the test's own takes the
// grabs and the presses (xdotool), a second client of the test holds a
// combination first, and the events land in real windows of the shell (on
// the shared display), so only the main window may hear them.
#include "desktop/live_shortcuts.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <mutex>
#include <random>
#include <set>
#include <stdexcept>

#include "desktop/app.hpp"
#include "own_x_server.hpp"
#include "webview-shell/display.hpp"
#include "report_shell.hpp"

// Xlib last: it defines None, Bool and Status as macros.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace bv::desktop {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
using records::Json;
using records::ShortcutBinding;
using webview_shell::Shell;

constexpr std::string_view kListeningPage = R"JS(
(async () => {
  const s = window.__bvShell;
  await s.listen("live-shortcut", (e) => s.invoke("report", { kind: "event", payload: e.payload }));
  await s.invoke("report", { kind: "ready" });
})();
)JS";

TEST(LiveShortcutParse, CombinationsNeedAModifierAndOneKnownKey) {
  struct Case {
    std::string_view keys;
    std::uint8_t modifiers;  // 0: refused
    std::string error;       // when refused and the text is fixed
  };
  using namespace webview_shell;
  const Case cases[] = {
      {"Ctrl+Shift+S", kModCtrl | kModShift, ""},
      {"control + alt + f12", kModCtrl | kModAlt, ""},
      {"CommandOrControl+Space", kModCtrl, ""},
      {"CmdOrCtrl+Enter", kModCtrl, ""},
      {"Super+Meta+9", kModSuper, ""},
      {"SHIFT+escape", kModShift, ""},
      {"Alt+F24", kModAlt, ""},
      {"S", 0, "S has no modifier"},
      {"F5", 0, "F5 has no modifier"},
      {"Ctrl+", 0, ""},
      {"Ctrl+Shift", 0, ""},
      {"Ctrl+F25", 0, ""},
      {"Ctrl+F0", 0, ""},
      {"Hyper+S", 0, ""},
      {"Ctrl+SS", 0, ""},
      {"", 0, ""},
      {"+", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.keys));
    auto parsed = parse_live_shortcut(c.keys);
    if (c.modifiers) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_EQ(parsed->modifiers, c.modifiers);
    } else {
      ASSERT_FALSE(parsed.has_value());
      if (!c.error.empty()) {
        EXPECT_EQ(parsed.error(), c.error);
      }
    }
  }
  // Spelling does not change the combination.
  EXPECT_EQ(parse_live_shortcut("ctrl+shift+s")->id(), parse_live_shortcut("Control+SHIFT+S")->id());
  EXPECT_NE(parse_live_shortcut("Ctrl+S")->id(), parse_live_shortcut("Ctrl+Shift+S")->id());
  EXPECT_EQ(parse_live_shortcut("Ctrl+S")->key, XK_s);
}

TEST(LiveShortcutParse, TextsOfAnyBytesAndLengthAreRefusedWithoutHarm) {
  std::mt19937 random(7);
  const std::string alphabet = "+ctrlshiftaltsuperSF1234 \x00\xff\xc3\xa9\n";
  for (int i = 0; i < 5000; ++i) {
    std::string text(random() % 200, ' ');
    for (auto& c : text) c = random() % 3 ? alphabet[random() % alphabet.size()] : static_cast<char>(random());
    (void)parse_live_shortcut(text);
  }
  std::string long_text(1 << 20, '+');
  EXPECT_FALSE(parse_live_shortcut(long_text).has_value());
  EXPECT_FALSE(parse_live_shortcut(std::string("Ctrl+\0S", 7)).has_value());
  EXPECT_FALSE(parse_live_shortcut("Ctrl+" + std::string(200, 'a')).has_value());
}

TEST(LiveShortcutsWithoutService, EveryBindingIsListedAndNothingIsFree) {
  auto shortcuts = LiveShortcuts(webview_shell::make_unavailable_global_shortcuts(
      std::string(webview_shell::kWaylandShortcutsText)));
  auto failed = shortcuts.set_bindings({{"screenshot", "Ctrl+Shift+S"}, {"answer", "Ctrl+Shift+A"}});
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(*failed, (std::vector<std::string>{"screenshot", "answer"}));
  EXPECT_FALSE(live_shortcut_is_free(shortcuts, "Ctrl+Shift+S"));
  EXPECT_TRUE(shortcuts.release_all().has_value());
}

// Takes every combination; what it holds can be read back.
class AcceptingShortcuts final : public webview_shell::GlobalShortcuts {
 public:
  Result<void> register_shortcut(const webview_shell::Accelerator& a) override {
    held.insert(a.id());
    return {};
  }
  Result<void> unregister_shortcut(const webview_shell::Accelerator& a) override {
    held.erase(a.id());
    return {};
  }
  Result<void> unregister_all() override {
    held.clear();
    return {};
  }
  bool is_registered(const webview_shell::Accelerator& a) const override { return held.contains(a.id()); }
  std::set<std::uint32_t> held;
};

TEST(LiveShortcutsWithoutService, APoisonedMapLockIsNamedAndReleasingStillWorks) {
  auto service = std::make_shared<AcceptingShortcuts>();
  LiveShortcuts shortcuts(service);
  ASSERT_TRUE(shortcuts.set_bindings({{"answer", "Ctrl+Alt+A"}}).has_value());
  try {
    auto held = shortcuts.actions.lock();
    throw std::runtime_error("a panic while the map is held");
  } catch (const std::runtime_error&) {
  }
  auto failed = shortcuts.set_bindings({{"screenshot", "Ctrl+Alt+S"}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "shortcuts lock poisoned");
  EXPECT_TRUE(shortcuts.release_all().has_value());
  EXPECT_TRUE(service->held.empty());
}

// A session that calls itself Wayland while the toolkit's display is X11
// (GDK_BACKEND=x11 in a Wayland session) gets the X11 service: only the
// display the windows are on decides. A Wayland display is the Wayland
// tests' (desktop-wayland).
TEST(LiveShortcutsWithoutService, TheDisplayTheToolkitOpenedDecidesNotTheSessionsName) {
  if (!std::getenv("DISPLAY") || !gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "needs an X display";
  ASSERT_EQ(webview_shell::display_kind(), webview_shell::DisplayKind::X11);
  const char* before = std::getenv("XDG_SESSION_TYPE");
  std::string saved = before ? before : "";
  setenv("XDG_SESSION_TYPE", "wayland", 1);
  auto service = webview_shell::make_session_global_shortcuts(nullptr);
  if (before) {
    setenv("XDG_SESSION_TYPE", saved.c_str(), 1);
  } else {
    unsetenv("XDG_SESSION_TYPE");
  }
  EXPECT_EQ(service->unavailable_reason(), std::nullopt);
  auto refusing = webview_shell::make_unavailable_global_shortcuts(std::string(webview_shell::kWaylandShortcutsText));
  EXPECT_EQ(LiveShortcuts(refusing).unavailable(), webview_shell::kWaylandShortcutsText);
}

class LiveShortcutsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<testing::OwnXServer>(640, 480);
    if (server_->ready()) other_client_ = XOpenDisplay(server_->name().c_str());
  }
  static void TearDownTestSuite() {
    if (other_client_) XCloseDisplay(other_client_);
    other_client_ = nullptr;
    server_.reset();
  }

  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run -a)";
    if (!other_client_) GTEST_SKIP() << "needs Xvfb and xdotool";
    auto made = testing::make_report_shell(
        "bvshortcuts", {{"/", kListeningPage}, {"/other", kListeningPage}}, {"main", "other"},
        [this](const std::string& window, const Json& r) {
          std::lock_guard lock(mutex_);
          if (r["kind"] == "ready") ++ready_[window];
          if (r["kind"] == "event") received_.emplace_back(window, r["payload"]);
        });
    ASSERT_TRUE(made.has_value()) << made.error();
    shell_ = std::move(*made);
    app_.emplace(shell_->state(), shell_->runtime(), shell_.get());
    auto service = webview_shell::make_x11_global_shortcuts(
        [this](const webview_shell::Accelerator& a, webview_shell::ShortcutState s) {
          ++handled_;
          on_live_shortcut(*app_, a, s);
        },
        server_->name());
    ASSERT_TRUE(service.has_value()) << service.error();
    shortcuts_ = std::make_shared<LiveShortcuts>(*service);
    shell_->state().manage(shortcuts_);
    ASSERT_TRUE(open_main_window(*shell_).has_value());
    ASSERT_TRUE(shell_->open_window({"other", "/other", "", "other", 300, 200, true}).has_value());
    ASSERT_TRUE(wait([&] { return ready("main") > 0 && ready("other") > 0; }));
  }

  void TearDown() override {
    if (shell_ && shell_->has_window("main")) shell_->close_window("main");
    if (shortcuts_) (void)shortcuts_->release_all();
    shortcuts_.reset();
    shell_.reset();
  }

  bool wait(const std::function<bool()>& done, std::chrono::milliseconds timeout = 60s) {
    return shell_->run_until(done, timeout);
  }
  void settle() { (void)shell_->run_until([] { return false; }, 400ms); }

  int ready(const std::string& window) {
    std::lock_guard lock(mutex_);
    return ready_[window];
  }
  std::size_t received_count() {
    std::lock_guard lock(mutex_);
    return received_.size();
  }
  std::vector<std::pair<std::string, Json>> take_received() {
    std::lock_guard lock(mutex_);
    return std::exchange(received_, {});
  }

  // One press and release; true once the service has seen both.
  bool press(const std::string& keys) {
    int before = handled_;
    if (!server_->run({"xdotool", "key", keys})) return false;
    return wait([&] { return handled_ >= before + 2; }, 5s);
  }

  // Whether the second client can take the combination (it lets go again at once).
  static bool other_client_can_grab(KeySym key, unsigned int mods) {
    KeyCode code = XKeysymToKeycode(other_client_, key);
    static bool refused;
    refused = false;
    auto previous = XSetErrorHandler([](Display*, XErrorEvent*) {
      refused = true;
      return 0;
    });
    XGrabKey(other_client_, code, mods, DefaultRootWindow(other_client_), True, GrabModeAsync, GrabModeAsync);
    XSync(other_client_, False);
    XSetErrorHandler(previous);
    XUngrabKey(other_client_, code, mods, DefaultRootWindow(other_client_));
    XSync(other_client_, False);
    return !refused;
  }

  static inline std::unique_ptr<testing::OwnXServer> server_;
  static inline Display* other_client_ = nullptr;
  std::unique_ptr<Shell> shell_;
  std::optional<dispatch::AppHandle> app_;
  std::shared_ptr<LiveShortcuts> shortcuts_;
  std::atomic<int> handled_{0};
  std::mutex mutex_;
  std::map<std::string, int> ready_;
  std::vector<std::pair<std::string, Json>> received_;
};

using Received = std::vector<std::pair<std::string, Json>>;

TEST_F(LiveShortcutsTest, APressSendsItsActionToTheMainWindowOnce) {
  auto failed = shortcuts_->set_bindings({{"screenshot", "Ctrl+Shift+S"}, {"answer", "S"}});
  ASSERT_TRUE(failed.has_value()) << failed.error();
  EXPECT_EQ(*failed, std::vector<std::string>{"answer"});

  ASSERT_TRUE(press("ctrl+shift+s"));
  ASSERT_TRUE(wait([&] { return received_count() >= 1; }));
  settle();  // the release, and any wrong second delivery
  EXPECT_EQ(take_received(), (Received{{"main", "screenshot"}}));

  // A held key repeats quickly here; it is still one press.
  ASSERT_TRUE(server_->run({"xset", "r", "rate", "100", "40"}));
  int before = handled_;
  ASSERT_TRUE(server_->run({"xdotool", "keydown", "ctrl+shift+s", "sleep", "0.8", "keyup", "ctrl+shift+s"}));
  ASSERT_TRUE(wait([&] { return handled_ >= before + 2; }));
  ASSERT_TRUE(wait([&] { return received_count() >= 1; }));
  settle();
  EXPECT_EQ(handled_, before + 2);
  EXPECT_EQ(take_received(), (Received{{"main", "screenshot"}}));

  // With NumLock on the combination still fires.
  ASSERT_TRUE(server_->run({"xdotool", "key", "Num_Lock"}));
  ASSERT_TRUE(press("ctrl+shift+s"));
  ASSERT_TRUE(server_->run({"xdotool", "key", "Num_Lock"}));
  ASSERT_TRUE(wait([&] { return received_count() >= 1; }));
  settle();
  EXPECT_EQ(take_received(), (Received{{"main", "screenshot"}}));
  // A key without its modifiers is no shortcut.
  ASSERT_TRUE(server_->run({"xdotool", "key", "s"}));
  settle();
  EXPECT_TRUE(take_received().empty());
}

TEST_F(LiveShortcutsTest, AnUnknownActionFailsAndKeepsTheBindingsBeforeIt) {
  auto failed = shortcuts_->set_bindings(
      {{"answer", "Ctrl+Alt+A"}, {"Screenshot", "Ctrl+Alt+B"}, {"click_through", "Ctrl+Alt+C"}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "unknown action Screenshot");
  EXPECT_FALSE(other_client_can_grab(XK_a, ControlMask | Mod1Mask));
  EXPECT_TRUE(other_client_can_grab(XK_c, ControlMask | Mod1Mask));
  ASSERT_TRUE(press("ctrl+alt+a"));
  ASSERT_TRUE(wait([&] { return received_count() >= 1; }));
  EXPECT_EQ(take_received(), (Received{{"main", "answer"}}));
}

TEST_F(LiveShortcutsTest, ACombinationAnotherProgramHoldsIsListedAndNotAvailable) {
  KeyCode k = XKeysymToKeycode(other_client_, XK_k);
  XGrabKey(other_client_, k, ControlMask | Mod1Mask, DefaultRootWindow(other_client_), True, GrabModeAsync,
           GrabModeAsync);
  XSync(other_client_, False);

  auto failed = shortcuts_->set_bindings({{"click_through", "Ctrl+Alt+K"}, {"answer", "Ctrl+Alt+J"}});
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(*failed, std::vector<std::string>{"click_through"});
  EXPECT_FALSE(live_shortcut_is_free(*shortcuts_, "Ctrl+Alt+K"));
  EXPECT_TRUE(live_shortcut_is_free(*shortcuts_, "ctrl+alt+j"));  // ours already
  EXPECT_TRUE(live_shortcut_is_free(*shortcuts_, "Ctrl+Alt+L"));
  EXPECT_FALSE(live_shortcut_is_free(*shortcuts_, "L"));
  EXPECT_FALSE(live_shortcut_is_free(*shortcuts_, "Ctrl+Nope"));
  // The trial took nothing for good.
  EXPECT_TRUE(other_client_can_grab(XK_l, ControlMask | Mod1Mask));
  EXPECT_TRUE(shortcuts_->service->is_registered(*parse_live_shortcut("Ctrl+Alt+J")));

  XUngrabKey(other_client_, k, ControlMask | Mod1Mask, DefaultRootWindow(other_client_));
  XSync(other_client_, False);
}

TEST_F(LiveShortcutsTest, AnEmptyListReleasesEveryShortcut) {
  ASSERT_TRUE(shortcuts_->set_bindings({{"screenshot", "Ctrl+Shift+S"}, {"answer", "Ctrl+Shift+A"}}).has_value());
  EXPECT_FALSE(other_client_can_grab(XK_s, ControlMask | ShiftMask));
  auto none = shortcuts_->set_bindings({});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(other_client_can_grab(XK_s, ControlMask | ShiftMask));
  EXPECT_TRUE(other_client_can_grab(XK_a, ControlMask | ShiftMask));
  int before = handled_;
  ASSERT_TRUE(server_->run({"xdotool", "key", "ctrl+shift+s"}));
  settle();
  EXPECT_EQ(handled_, before);
  EXPECT_TRUE(take_received().empty());
}

TEST_F(LiveShortcutsTest, DestroyingTheMainWindowReleasesTheShortcuts) {
  ASSERT_TRUE(shortcuts_->set_bindings({{"answer", "Ctrl+Shift+A"}}).has_value());
  ASSERT_TRUE(shell_->close_window("main"));
  ASSERT_TRUE(wait([&] { return !shell_->has_window("main"); }));
  EXPECT_TRUE(other_client_can_grab(XK_a, ControlMask | ShiftMask));
  EXPECT_TRUE(shortcuts_->actions.lock().value()->empty());
  int before = handled_;
  ASSERT_TRUE(server_->run({"xdotool", "key", "ctrl+shift+a"}));
  settle();
  EXPECT_EQ(handled_, before);
  EXPECT_TRUE(take_received().empty());
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop

// The compact window, live shortcut and privacy settings commands through
// the dispatcher, as a page calls them, on real windows: the compact window
// opened by the command and what its page hears.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>

#include "desktop/app.hpp"
#include "desktop/compact_window.hpp"
#include "internal.hpp"
#include "report_shell.hpp"
#include "temp_dir.hpp"
#include "test-support/poll.hpp"

namespace bv::desktop {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
using records::Json;
using webview_shell::Shell;

// Reports each compact event; a long payload only by its length.
constexpr std::string_view kListeningPage = R"JS(
(async () => {
  const s = window.__bvShell;
  for (const name of ["live-compact-state", "live-compact-click-through"])
    await s.listen(name, (e) => {
      const text = JSON.stringify(e.payload);
      const payload = text.length > 1000 ? { length: text.length } : e.payload;
      s.invoke("report", { kind: "event", name, payload });
    });
  await s.invoke("report", { kind: "ready" });
})();
)JS";

// Builds a real shell whose "/live/compact" page listens for the compact window's events and
// reports each one back, then sends commands straight to the dispatcher and compares their JSON
// text. Commands go in through call(), which turns the shell's loop until the answer comes. What
// the page hears returns through the report callback into ready_ and received_, both guarded by
// mutex_. Tests open the window with open_and_wait() before they expect events, since the page
// hears nothing until its listeners are in place.
class LiveCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a display no window can be made, so the test is skipped and shell_ stays null;
    // TearDown's reset then does nothing.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run -a)";
    auto made = testing::make_report_shell("bvlive", {{"/live/compact", kListeningPage}}, {"live-compact"},
                                           [this](const std::string&, const Json& r) {
                                             std::lock_guard lock(mutex_);
                                             if (r["kind"] == "ready") ++ready_;
                                             if (r["kind"] == "event")
                                               received_.emplace_back(r["name"].get<std::string>(), r["payload"]);
                                           });
    ASSERT_TRUE(made.has_value()) << made.error();
    shell_ = std::move(*made);
    app_.emplace(shell_->state(), shell_->runtime(), shell_.get());
    // The test keeps its own reference to this state, so it can read the window's flags directly
    // and not only through command answers.
    shell_->state().manage(state_);
  }
  // The report callback holds `this` and writes to mutex_ and received_, which are declared after
  // shell_ and so would be destroyed before it. Ending the shell here stops the reports while
  // those members still exist.
  void TearDown() override { shell_.reset(); }

  // The answer's JSON text, or the error value after "error "; the loop
  // turns meanwhile, so commands that ask it for window work can finish.
  std::string call(std::string command, std::string args = "{}") {
    // Shared with the reply's callback, so the promise lives as long as either side holds it.
    auto answer = std::make_shared<std::promise<std::string>>();
    auto future = answer->get_future();
    webview_shell::Reply reply([answer](webview_shell::Answer a) {
      if (auto* j = std::get_if<webview_shell::JsonAnswer>(&a)) answer->set_value(j->text);
      if (auto* e = std::get_if<webview_shell::ErrorAnswer>(&a)) answer->set_value("error " + e->json);
    });
    webview_shell::Invocation inv{std::move(command), webview_shell::JsonBody{std::move(args)}, {}, "main"};
    EXPECT_TRUE(dispatch::dispatch_command(*table_, *app_, std::move(inv), reply));
    // The zero wait only polls the future, and the loop turns between polls. Blocking on the
    // future at once would stop the loop that window work needs, and the answer might never come.
    EXPECT_TRUE(wait([&] { return future.wait_for(0s) == std::future_status::ready; }));
    return future.get();
  }

  bool wait(const std::function<bool()>& done, std::chrono::milliseconds timeout = 60s) {
    return shell_->run_until(done, timeout);
  }
  // The condition is never true, so the loop turns for the whole 300 ms. That gives an unwanted
  // effect, such as a second page load, time to show before a test checks that it did not happen.
  void settle() { (void)shell_->run_until([] { return false; }, 300ms); }
  int ready() {
    std::lock_guard lock(mutex_);
    return ready_;
  }
  std::vector<std::pair<std::string, Json>> take_received() {
    std::lock_guard lock(mutex_);
    // Leaves received_ empty under the same lock, so a later wait on its size counts only events
    // that arrived after this call.
    return std::exchange(received_, {});
  }
  // The page reports ready only after both of its listeners are registered, so an event sent after
  // this returns is not missed. The count is read before the command, so an earlier load can't
  // satisfy the wait.
  void open_and_wait() {
    int before = ready();
    ASSERT_EQ(call("live_compact_window_open"), "null");
    ASSERT_TRUE(wait([&] { return ready() > before; }));
  }

  std::unique_ptr<Shell> shell_;
  std::optional<dispatch::AppHandle> app_;
  std::shared_ptr<CompactWindowState> state_ = std::make_shared<CompactWindowState>();
  std::shared_ptr<const dispatch::CommandTable> table_ = detail::app_commands();
  std::mutex mutex_;
  int ready_ = 0;
  std::vector<std::pair<std::string, Json>> received_;
};

using Received = std::vector<std::pair<std::string, Json>>;

TEST_F(LiveCommands, OpeningTwiceLeavesOneCompactWindow) {
  open_and_wait();
  EXPECT_EQ(call("live_compact_window_open"), "null");
  settle();
  EXPECT_EQ(shell_->window_labels(), std::vector<std::string>{"live-compact"});
  EXPECT_EQ(ready(), 1);  // the page was not loaded again
}

// Follows one stored value through its life: kept with no window open, sent to the page once there
// is one, cleared by null, and gone after the close.
TEST_F(LiveCommands, UpdateStateAndCloseAnswerAsTheFrontEndExpects) {
  EXPECT_EQ(call("live_compact_window_state"), "null");
  EXPECT_EQ(call("live_compact_window_close"), "null");  // no window: still fine
  EXPECT_EQ(call("live_compact_window_update", R"({"update":{"cards":[1,2],"z":"last"}})"), "null");
  EXPECT_EQ(call("live_compact_window_state"), R"({"cards":[1,2],"z":"last"})");

  open_and_wait();
  EXPECT_EQ(call("live_compact_window_update", R"({"update":{"b":2,"a":1}})"), "null");
  ASSERT_TRUE(wait([&] { return !received_.empty(); }));
  // Exactly one event is expected: the update made before the window opened can be read with the
  // state command but is not sent to the page later.
  EXPECT_EQ(take_received(), (Received{{"live-compact-state", Json::parse(R"({"b":2,"a":1})")}}));
  EXPECT_EQ(call("live_compact_window_update", R"({"update":null})"), "null");
  EXPECT_EQ(call("live_compact_window_state"), "null");
  EXPECT_EQ(call("live_compact_window_update", "{}"),
            R"(error "invalid args `update` for command `live_compact_window_update`: )"
            R"(command live_compact_window_update missing required key update")");

  // A large value is kept and sent whole.
  std::string big(8u << 20, 'x');
  EXPECT_EQ(call("live_compact_window_update", R"({"update":{"text":")" + big + R"("}})"), "null");
  // The 11 extra characters are the wrapping: 9 for {"text":" and 2 for the closing quote and
  // brace. With 8,388,608 letters the whole text is 8,388,619 long.
  EXPECT_EQ(call("live_compact_window_state").size(), big.size() + 11);
  // Two events are due since the last take, the null update and then the large one; the refused
  // call between them sends none. The large one is therefore last, and the page reports only its
  // length.
  ASSERT_TRUE(wait([&] { return received_.size() >= 2; }));
  auto received = take_received();
  EXPECT_EQ(received.back().second["length"], big.size() + 11);

  EXPECT_EQ(call("live_compact_window_close"), "null");
  // The close command's answer may come before the window is gone, so the loop turns until the
  // shell no longer lists it.
  ASSERT_TRUE(wait([&] { return !shell_->has_window(kCompactWindowLabel); }));
  EXPECT_EQ(call("live_compact_window_state"), "null");
}

TEST_F(LiveCommands, TheFlagCommandsAnswerWhatTheBodiesDecide) {
  EXPECT_EQ(call("live_compact_window_set_click_through", R"({"on":true})"), "false");  // no window
  EXPECT_EQ(call("live_compact_window_set_on_top", R"({"onTop":true})"), "null");
  open_and_wait();  // building resets both flags
  EXPECT_EQ(read_compact_window_flags(*state_).value(), (CompactWindowFlags{false, false}));
  // Drops whatever opening the window sent, so the events counted below come only from the six
  // calls that follow.
  take_received();

  EXPECT_EQ(call("live_compact_window_set_click_through", R"({"on":true})"), "false");  // not on top
  EXPECT_EQ(call("live_compact_window_set_on_top", R"({"onTop":true})"), "null");
  // With `on` left out, off becomes on; with `on` null in the next call, on becomes off, as a flip
  // of the current value would give.
  EXPECT_EQ(call("live_compact_window_set_click_through"), "true");
  EXPECT_EQ(call("live_compact_window_set_click_through", R"({"on":null})"), "false");
  EXPECT_EQ(call("live_compact_window_set_click_through", R"({"on":true})"), "true");
  // Leaving on-top also turns click-through off, though it was on just before: both flags read
  // false below and the last event says false.
  EXPECT_EQ(call("live_compact_window_set_on_top", R"({"onTop":false})"), "null");
  EXPECT_EQ(read_compact_window_flags(*state_).value(), (CompactWindowFlags{false, false}));
  ASSERT_TRUE(wait([&] { return received_.size() >= 6; }));
  auto events = take_received();
  std::vector<bool> sent;
  for (const auto& [name, value] : events) {
    EXPECT_EQ(name, "live-compact-click-through");
    sent.push_back(value.get<bool>());
  }
  // One event for each of the six calls in order, the on-top ones included, and each carries the
  // click-through value after its call. The refused first call sends false too.
  EXPECT_EQ(sent, (std::vector<bool>{false, false, true, false, true, false}));
  // The first 20 characters run up to the space after "args", so the check does not depend on how
  // the decoder words the rest.
  EXPECT_EQ(call("live_compact_window_set_on_top", R"({"onTop":"yes"})").substr(0, 20), "error \"invalid args ");
}

// The sound targets start the desktop's sound settings program, found on
// the PATH; a desktop without one is told so. The privacy targets have no
// page on this platform and answer null.
TEST_F(LiveCommands, PrivacySettingsDecodeTheTargetAndTheSoundTargetsOpenTheSoundSettings) {
  testing::TempDir bin;
  const auto marker = bin.path() / "opened";
  {
    // The PATH holds only this empty folder, so a sound settings program installed on the computer
    // can't be found. The script written below still runs, as it names /bin/sh by its full path
    // and echo is built into the shell.
    testing::ScopedEnv path("PATH", bin.path().c_str());
    for (std::string target : {"sound_input", "sound_output"})
      EXPECT_EQ(call("open_privacy_settings", R"({"target":")" + target + R"("})"),
                R"(error "no sound settings program was found")")
          << target;
    EXPECT_EQ(call("sound_settings_available"), "false");
    {
      // The inner block closes the file before it is started; Linux refuses to run a file that is
      // still open for writing.
      std::ofstream script(bin.path() / "pavucontrol");
      script << "#!/bin/sh\necho \"$@\" >> '" << marker.string() << "'\n";
    }
    std::filesystem::permissions(bin.path() / "pavucontrol", std::filesystem::perms::owner_all);
    EXPECT_EQ(call("sound_settings_available"), "true");
    EXPECT_EQ(call("open_privacy_settings", R"({"target":"sound_input"})"), "null");
    EXPECT_EQ(call("open_privacy_settings", R"({"target":"sound_output"})"), "null");
  }
  // The commands answer without waiting for the program they start, so the marker is polled. The
  // two scripts run as separate processes and may write in either order; the check is that each
  // tab was asked for once, not which target asked for it.
  EXPECT_TRUE(bv::testing::poll_until(
      [&] {
        std::ifstream in(marker);
        const std::string said{std::istreambuf_iterator<char>(in), {}};
        return said == "--tab=4\n--tab=3\n" || said == "--tab=3\n--tab=4\n";
      },
      std::chrono::steady_clock::now() + 30s));
  for (std::string target : {"microphone", "system_audio"})
    EXPECT_EQ(call("open_privacy_settings", R"({"target":")" + target + R"("})"), "null") << target;
  // A target outside the known ones is refused while the arguments are decoded. Only the start of
  // the message is compared, and the full text is shown on failure.
  auto camera = call("open_privacy_settings", R"({"target":"camera"})");
  EXPECT_TRUE(camera.starts_with(R"(error "invalid args `target` for command `open_privacy_settings`: )")) << camera;
  EXPECT_EQ(call("open_privacy_settings"),
            R"(error "invalid args `target` for command `open_privacy_settings`: )"
            R"(command open_privacy_settings missing required key target")");
}

// Runs the commands first with no LiveShortcuts in the shell's state, then with one whose
// shortcuts can't be registered, so no real key is taken on the display.
TEST_F(LiveCommands, ShortcutCommandsReachTheLiveShortcuts) {
  EXPECT_EQ(call("live_shortcuts_release"), "null");  // nothing registered yet
  EXPECT_EQ(call("live_shortcut_available", R"({"keys":"Ctrl+Shift+S"})"), "false");
  shell_->state().manage(std::make_shared<LiveShortcuts>(
      webview_shell::make_unavailable_global_shortcuts(std::string(webview_shell::kWaylandShortcutsText))));
  // The answer lists the actions whose keys could not be registered, here the only one asked for;
  // an empty list of bindings below gives an empty answer.
  EXPECT_EQ(call("live_shortcuts_set", R"({"bindings":[{"action":"screenshot","keys":"Ctrl+Shift+S"}]})"),
            R"(["screenshot"])");
  // A binding may also be written as an [action, keys] pair: the first one decodes, and the error
  // names only the second. Action names are matched by case, so "Answer" is unknown while "answer"
  // is not.
  EXPECT_EQ(call("live_shortcuts_set", R"({"bindings":[["answer","Ctrl+A"],{"action":"Answer","keys":"Ctrl+B"}]})"),
            R"(error "unknown action Answer")");
  EXPECT_EQ(call("live_shortcuts_set", R"({"bindings":[]})"), "[]");
  EXPECT_EQ(call("live_shortcut_available", R"({"keys":"Ctrl+Shift+S"})"), "false");
  EXPECT_EQ(call("live_shortcut_available", R"({"keys":"S"})"), "false");
  EXPECT_EQ(call("live_shortcuts_release"), "null");
  EXPECT_EQ(call("live_shortcuts_set", "{}").substr(0, 20), "error \"invalid args ");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop

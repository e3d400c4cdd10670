// The shell's commands through the dispatcher, as a page would call them.
#include <future>

#include <gtest/gtest.h>

#include "page_calls.hpp"
#include "desktop/app.hpp"
#include "desktop/crash_reports.hpp"
#include "desktop/paths.hpp"
#include "internal.hpp"
#include "temp_dir.hpp"

namespace bv::desktop {
namespace {
namespace BV_UNITY_ID {

class Commands : public ::testing::Test {
 protected:
  // The answer's JSON text, or the error value prefixed with "error ".
  std::string call(std::string command, std::string args = "{}") {
    return dispatch::testing::call_command(*table_, app_, std::move(command), std::move(args));
  }

  testing::TempDir dir_;
  webview_shell::StateRegistry state_;
  webview_shell::TaskRuntime runtime_;
  dispatch::AppHandle app_{state_, runtime_};
  std::shared_ptr<const dispatch::CommandTable> table_ = detail::app_commands();
};

TEST_F(Commands, CrashCountAndReports) {
  auto marker = dir_ / "crash-pending";
  state_.manage(std::make_shared<CrashReports>(marker));
  auto files = crash_files(dir_ / "crash.log", marker);
  write_crash_record(files, PanicInfo{"t", "m", "/x/apps/desktop/a.cpp", 3}, 1);
  write_crash_record(files, PanicInfo{"t", "m", "/x/apps/desktop/a.cpp", 4}, 1);
  EXPECT_EQ(call("desktop_take_crash_count"), "2");
  EXPECT_EQ(call("desktop_take_crash_count"), "0");
  EXPECT_EQ(call("desktop_take_crash_reports"),
            R"([{"file":"apps/desktop/a.cpp","line":3,"os":"linux","arch":"x86_64"},)"
            R"({"file":"apps/desktop/a.cpp","line":4,"os":"linux","arch":"x86_64"}])");
}

TEST_F(Commands, WindowFlagsAndArgumentErrors) {
  auto life = std::make_shared<WebviewLifecycle>();
  auto ready = std::make_shared<RemoteStartReady>();
  state_.manage(life);
  state_.manage(ready);
  life->teardowns = 3;
  EXPECT_EQ(call("desktop_take_webview_teardowns"), "3");
  EXPECT_EQ(call("desktop_take_webview_teardowns"), "0");
  EXPECT_EQ(call("desktop_set_remote_start_ready", R"({"ready":true})"), "null");
  EXPECT_TRUE(ready->value.load());
  EXPECT_EQ(call("desktop_set_remote_start_ready", R"({"ready":"yes"})").substr(0, 6), "error ");
  EXPECT_TRUE(ready->value.load());  // a failed decode changes nothing
  EXPECT_EQ(call("platform_support"), R"({"supported":true})");
  EXPECT_EQ(call("live_shortcut_raise_main"), "null");  // no windows here: nothing to raise
}

TEST_F(Commands, LaunchAtLoginStartsHiddenAndRecordsTheOffer) {
  testing::ScopedEnv config("XDG_CONFIG_HOME", dir_.path().c_str());
  detail::configure_launch_at_login({"--hidden"});
  state_.manage(std::make_shared<AutostartOffer>(AutostartOffer{dir_ / "autostart-offered"}));
  EXPECT_EQ(call("autostart_state"), R"({"enabled":false,"offered":false})");
  EXPECT_EQ(call("autostart_set", R"({"enabled":true})"), R"({"enabled":true,"offered":true})");
  std::string entry = testing::read_text(dir_ / "autostart" / kAppIdentifier);
  auto exec = entry.find("\nExec=");
  ASSERT_NE(exec, std::string::npos) << entry;
  std::string line = entry.substr(exec + 6, entry.find('\n', exec + 1) - exec - 6);
  EXPECT_TRUE(line.starts_with("\"/")) << line;          // the program by absolute path
  EXPECT_TRUE(line.ends_with("\" --hidden")) << line;   // and exactly one argument
  EXPECT_EQ(testing::read_text(dir_ / "autostart-offered"), "1");
  EXPECT_EQ(call("autostart_set", R"({"enabled":false})"), R"({"enabled":false,"offered":true})");
}

// An entry written by a build, or by a version that named it otherwise, is
// made at start-up to start this program, under the installed entry's name;
// the user's own lines in it are kept.
TEST_F(Commands, AnEarlierLaunchAtLoginEntryIsMadeToStartThisProgram) {
  testing::ScopedEnv config("XDG_CONFIG_HOME", dir_.path().c_str());
  detail::configure_launch_at_login({"--hidden"});
  state_.manage(std::make_shared<AutostartOffer>(AutostartOffer{dir_ / "autostart-offered"}));
  const auto folder = dir_ / "autostart";
  const auto entry = folder / kAppIdentifier;
  const auto earlier = folder / (std::string(kAppIdentifier) + ".desktop");
  std::filesystem::create_directories(folder);
  const std::string stale =
      "[Desktop Entry]\nType=Application\nName=Brisvander\nExec=\"/home/u/src/old-build/brisvander\" --hidden\n"
      "X-GNOME-Autostart-enabled=false\n";
  for (const auto& [what, at] : {std::pair{"the earlier name", earlier}, std::pair{"the entry's name", entry}}) {
    testing::write_text(at, stale);
    ASSERT_TRUE(detail::launch_at_login().enabled()) << what;
    ASSERT_TRUE(detail::launch_at_login().refresh()) << what;
    EXPECT_FALSE(std::filesystem::exists(earlier)) << what;
    const std::string text = testing::read_text(entry);
    const std::string exec = "\nExec=\"" + std::filesystem::read_symlink("/proc/self/exe").string() + "\" --hidden\n";
    EXPECT_NE(text.find(exec + "X-GNOME-Autostart-enabled=false\n"), std::string::npos) << what << ": " << text;
    EXPECT_EQ(text.find("old-build"), std::string::npos) << what << ": " << text;
    EXPECT_EQ(call("autostart_state").substr(0, 15), R"({"enabled":true)") << what;
    // Once it names this program, start-up leaves it as it is.
    ASSERT_TRUE(detail::launch_at_login().refresh()) << what;
    EXPECT_EQ(testing::read_text(entry), text) << what;
    std::filesystem::remove(entry);
  }
  // With no entry, start-up writes none.
  ASSERT_TRUE(detail::launch_at_login().refresh());
  EXPECT_FALSE(detail::launch_at_login().enabled());
  EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST_F(Commands, MissingSharedStateIsAnErrorNotACrash) {
  EXPECT_EQ(call("desktop_take_crash_count").substr(0, 6), "error ");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop

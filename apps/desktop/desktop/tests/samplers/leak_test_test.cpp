// The window leak test: the variable's values, the loop's lines, pauses and
// window work in order, and on real windows the close request going
// through the main window's close handling, counted by its teardowns.
#include <gtest/gtest.h>

#include <thread>

#include "desktop/samplers.hpp"
#include "gui_support.hpp"
#include "temp_dir.hpp"

namespace bv::desktop {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;

TEST(LeakTestCycles, DecimalDigitsWithOneOptionalPlus) {
  const struct {
    std::string_view text;
    std::optional<std::uint32_t> cycles;
  } cases[] = {
      {"3", 3},
      {"+3", 3},
      {"0", 0},
      {"+0", 0},
      {"007", 7},
      {"4294967295", 4294967295u},
      {"3 ", {}},
      {" 3", {}},
      {"-0", {}},
      {"-3", {}},
      {"", {}},
      {"+", {}},
      {"++3", {}},
      {"0x3", {}},
      {"3e2", {}},
      {"4294967296", {}},
      {"99999999999999999999", {}},
      {"\xd9\xa3", {}},  // an Arabic-Indic three
  };
  for (const auto& c : cases) EXPECT_EQ(parse_leak_test_cycles(c.text), c.cycles) << '"' << c.text << '"';
}

TEST(LeakTestCycles, TheVariableUnsetIsSilentAndInvalidWarns) {
  {
    testing::ScopedEnv unset("BRISVANDER_LEAK_TEST_CYCLES", nullptr);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(leak_test_cycles_from_env(), std::nullopt);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  for (const char* invalid : {"3 ", "-0", "", "+", "++3", "0x3", "4294967296"}) {
    testing::ScopedEnv env("BRISVANDER_LEAK_TEST_CYCLES", invalid);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(leak_test_cycles_from_env(), std::nullopt) << invalid;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "BRISVANDER_LEAK_TEST_CYCLES is set but not a valid number, ignoring\n")
        << '"' << invalid << '"';
  }
  testing::ScopedEnv three("BRISVANDER_LEAK_TEST_CYCLES", "+3");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(leak_test_cycles_from_env(), 3u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Lines, pauses and window work of one run, in the order they happened.
struct Script final : Sleeper {
  std::vector<std::string> steps;
  void sleep_for(std::chrono::nanoseconds d) override {
    steps.push_back("sleep " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
  }
  LeakTestWindows windows() {
    return {[this] { steps.push_back("close main"); }, [this] { steps.push_back("open main"); }};
  }
  std::function<void(std::string_view)> out() {
    return [this](std::string_view line) { steps.push_back(std::string(line)); };
  }
};

TEST(LeakTestLoop, EachCycleClosesThenRecreatesTheMainWindow) {
  Script script;
  leak_test_loop(script.windows(), 2, script, script.out());
  const std::vector<std::string> expected = {"sleep 3000", "leak-test cycle 1/2: closing",    "close main",
                                             "sleep 500",  "leak-test cycle 1/2: recreating", "open main",
                                             "sleep 500",  "leak-test cycle 2/2: closing",    "close main",
                                             "sleep 500",  "leak-test cycle 2/2: recreating", "open main",
                                             "sleep 500",  "leak-test: completed 2 cycles"};
  EXPECT_EQ(script.steps, expected);
}

TEST(LeakTestLoop, NoCyclesWritesOnlyTheLastLineAfterThreeSeconds) {
  Script script;
  leak_test_loop(script.windows(), 0, script, script.out());
  EXPECT_EQ(script.steps, (std::vector<std::string>{"sleep 3000", "leak-test: completed 0 cycles"}));
}

// On real windows: the main window of the program's own code, closed as a
// close button closes it and opened anew from the leak test's thread.
class LeakTestWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run -a)";
    webview_shell::testing::prepare_web_environment();
    auto made = webview_shell::Shell::create({});
    ASSERT_TRUE(made) << made.error();
    shell_ = std::move(*made);
    shell_->state().manage(lifecycle_);
    shell_->state().manage(std::make_shared<CloseExplainer>(CloseExplainer{home_ / "close-to-tray-explained"}));
  }
  void TearDown() override {
    if (!shell_) return;
    // Gone while the shell and its state still exist.
    shell_->close_window("main");
    (void)shell_->run_until([] { return false; }, 200ms);
    shell_.reset();
  }

  testing::TempDir home_;
  std::unique_ptr<webview_shell::Shell> shell_;
  std::shared_ptr<WebviewLifecycle> lifecycle_ = std::make_shared<WebviewLifecycle>();
};

TEST_F(LeakTestWindowsTest, TwoCyclesTearDownTwoMainWindowsAndLeaveOneOpen) {
  ASSERT_TRUE(open_main_window(*shell_).has_value());
  ASSERT_TRUE(shell_->run_until([&] { return shell_->native_window("main") != nullptr; }, 10s));
  GtkWindow* first = shell_->native_window("main");

  Script script;  // pauses are recorded, not slept: each window task is waited for
  std::vector<std::string> lines;
  std::atomic<bool> done{false};
  std::thread loop([&] {
    leak_test_loop(leak_test_windows(*shell_), 2, script, [&](std::string_view l) { lines.emplace_back(l); });
    done = true;
  });
  const bool finished = shell_->run_until([&] { return done.load(); }, 60s);
  if (!finished) shell_->quit();
  loop.join();
  ASSERT_TRUE(finished);

  EXPECT_EQ(lifecycle_->teardowns.load(), 2u);
  ASSERT_TRUE(shell_->has_window("main"));
  EXPECT_NE(shell_->native_window("main"), first);
  EXPECT_TRUE(std::filesystem::exists(home_ / "close-to-tray-explained"));  // the close handling ran
  EXPECT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines.back(), "leak-test: completed 2 cycles");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop

// The quit road and a main window's page whose web process ends: a page that
// is gone never answers the quit request, so the program goes on to the exit
// steps at once, whether the process ended while the program waited for the
// page or before the way out. The wait for the page is made far longer than
// the test's own deadlines, so only going on at once passes.
//
// A page that never answers has the way out go on once the wait runs out,
// saying so in one line and with a failure status: 128 + the signal's number
// when a signal asked, 1 otherwise; a page that answered leaves it at 0.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "desktop/app.hpp"
#include "desktop/paths.hpp"
#include "internal.hpp"
#include "report_shell.hpp"
#include "temp_dir.hpp"
#include "web_views.hpp"

namespace bv::desktop {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using records::Json;

// Listens to the quit request and says when it came, but never answers it.
constexpr std::string_view kSilentPage = R"JS(
(async () => {
  const s = window.__bvShell;
  await s.listen("desktop-quit-request", () => s.invoke("report", { kind: "asked" }));
  await s.invoke("report", { kind: "listening" });
})();
)JS";

class QuitRoadPageGone : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run -a)";
    auto made = testing::make_report_shell("bvquitroad", {{"/", kSilentPage}}, {"main"},
                                           [this](const std::string&, const Json& r) {
                                             std::lock_guard lock(mutex_);
                                             seen_.insert(r.value("kind", ""));
                                           });
    ASSERT_TRUE(made.has_value()) << made.error();
    shell_ = std::move(*made);
    ASSERT_TRUE(shell_->open_window({"main", "/", "", "Brisvander", 400, 300, true}).has_value());
    webview_shell::testing::count_process_ends(shell_->web_view("main"), &ended_);
    ASSERT_TRUE(wait_for("listening"));
    detail::limit_session_end_wait(*shell_, 30min);
    testing::write_text(copies_ / "c1" / "notes.txt", "opened in another app");
  }

  bool wait_for(const std::string& kind) {
    return shell_->run_until(
        [&] {
          std::lock_guard lock(mutex_);
          return seen_.contains(kind);
        },
        60s);
  }
  // The exit steps ran: the opened copies are gone.
  bool exited() { return shell_->run_until([&] { return !fs::exists(copies_); }, 60s); }

  testing::TempDir home_;
  testing::ScopedEnv cache_{"XDG_CACHE_HOME", (home_ / "cache").c_str()};
  const fs::path copies_ = home_ / "cache" / std::string(kAppIdentifier) / "open-copies";
  std::unique_ptr<webview_shell::Shell> shell_;
  std::mutex mutex_;
  std::set<std::string> seen_;
  int ended_ = 0;
};

TEST_F(QuitRoadPageGone, APageWhoseProcessEndsWhileTheProgramWaitsIsWaitedForNoLonger) {
  request_exit(*shell_, QuitAsks::No);
  ASSERT_TRUE(wait_for("asked"));
  ASSERT_TRUE(fs::exists(copies_)) << "the program did not wait for the page";
  webkit_web_view_terminate_web_process(shell_->web_view("main"));
  EXPECT_TRUE(exited());
}

TEST_F(QuitRoadPageGone, APageWhoseProcessEndedBeforeTheWayOutIsNotWaitedFor) {
  webkit_web_view_terminate_web_process(shell_->web_view("main"));
  ASSERT_TRUE(shell_->run_until([&] { return ended_ > 0; }, 60s));
  request_exit(*shell_, QuitAsks::No);
  EXPECT_TRUE(exited());
}

// The way out goes on after a short wait here, unless the test answers for
// the page (then the wait outlasts the test): what it said on standard error
// once it ran its exit steps. A live session runs (a capture of no source)
// unless the test says none does.
class QuitRoadWait : public QuitRoadPageGone {
 protected:
  void SetUp() override {
    QuitRoadPageGone::SetUp();
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    shell_->state().manage(capture_);
  }
  void TearDown() override { capture_->end(); }

  std::string leave_after_the_wait(int signal, bool answer, bool session = true) {
    if (session) {
      SoundProbe probe;
      EXPECT_TRUE(capture_->start(probe, live::CaptureSources{.mic = false, .loopback = false}));
    }
    detail::limit_session_end_wait(*shell_, answer ? std::chrono::milliseconds(30min) : std::chrono::milliseconds(200ms));
    ::testing::internal::CaptureStderr();
    request_exit(*shell_, QuitAsks::No, signal);
    const bool asked = wait_for("asked");
    if (asked && answer) {
      EXPECT_TRUE(take_quit_step(*shell_, "ended"));
    }
    const bool left = exited();
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(asked && left) << said;
    return said;
  }

  std::shared_ptr<CaptureSession> capture_ = std::make_shared<CaptureSession>();
};

constexpr std::string_view kNotEnded = "Brisvander quit without ending the live session: its page did not answer";

TEST_F(QuitRoadWait, AWaitThatRunsOutAfterASignalEndsWith128AndTheSignalAndSaysSo) {
  const std::string said = leave_after_the_wait(SIGTERM, false);
  EXPECT_EQ(quit_status(*shell_), 128 + SIGTERM);
  EXPECT_NE(said.find(kNotEnded), std::string::npos) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
}

TEST_F(QuitRoadWait, AWaitThatRunsOutWithoutASignalEndsWith1) {
  const std::string said = leave_after_the_wait(0, false);
  EXPECT_EQ(quit_status(*shell_), 1);
  EXPECT_NE(said.find(kNotEnded), std::string::npos) << said;
}

// Without a session nothing was left unended: the page's silence is no
// failure to tell.
TEST_F(QuitRoadWait, AWaitThatRunsOutWithNoSessionSaysNothingOfOneAndEndsWith0) {
  const std::string said = leave_after_the_wait(SIGTERM, false, false);
  EXPECT_EQ(quit_status(*shell_), 0);
  EXPECT_EQ(said.find(kNotEnded), std::string::npos) << said;
}

TEST_F(QuitRoadWait, APageThatSaysItEndedLeavesTheStatusAt0) {
  const std::string said = leave_after_the_wait(SIGTERM, true);
  EXPECT_EQ(quit_status(*shell_), 0);
  EXPECT_EQ(said.find(kNotEnded), std::string::npos) << said;
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop

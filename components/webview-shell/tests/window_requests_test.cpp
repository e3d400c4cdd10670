#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <thread>

#include "gui_support.hpp"
#include "web_views.hpp"
#include "webview-shell/shell.hpp"
#include "x11_desktop.hpp"

namespace bv::webview_shell {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;

class WindowRequestsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::prepare_web_environment();
    if (std::getenv("DISPLAY")) desktop_of_suite_ = std::make_unique<testing::X11Desktop>();
  }
  static void TearDownTestSuite() { desktop_of_suite_.reset(); }

  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run -a)";
    ShellConfig config;
    config.scheme = "bvtest";
    config.assets = testing::script_pages({{"/blank.html", ""}});
    auto made = Shell::create(std::move(config));
    ASSERT_TRUE(made.has_value()) << made.error();
    shell_ = std::move(*made);
    desktop_ = desktop_of_suite_.get();
    ASSERT_TRUE(desktop_->ready()) << "no window manager on the display";
  }

  void TearDown() override {
    shell_.reset();
  }

  WindowOptions options(std::string label) {
    WindowOptions o;
    o.label = std::move(label);
    o.path = "/blank.html";
    o.title = "requests";
    o.width = 420;
    o.height = 560;
    return o;
  }

  // The X window once the window manager has mapped it.
  ::Window mapped(std::string_view label) {
    ::Window w = 0;
    shell_->run_until(
        [&] {
          w = testing::X11Desktop::xid(shell_->native_window(label));
          return w && desktop_->managed(w);
        },
        10s);
    return w;
  }

  bool wait(const std::function<bool()>& done) { return shell_->run_until(done, 10s); }

  std::unique_ptr<Shell> shell_;
  static inline std::unique_ptr<testing::X11Desktop> desktop_of_suite_;
  testing::X11Desktop* desktop_ = nullptr;
};

bool feature_enabled(GtkWindow* window, std::string_view id) {
  return testing::feature_enabled(WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window))), id);
}

TEST_F(WindowRequestsTest, OptionsReachTheWindowSystem) {
  WindowOptions special = options("special");
  special.min_width = 320;
  special.min_height = 360;
  special.keep_above = true;
  special.focusable = false;
  special.in_taskbar = false;
  special.background_throttling = false;
  ASSERT_TRUE(shell_->open_window(special).has_value());
  WindowOptions fixed = options("fixed");
  fixed.resizable = false;
  ASSERT_TRUE(shell_->open_window(fixed).has_value());
  ASSERT_TRUE(shell_->open_window(options("plain")).has_value());

  ::Window s = mapped("special"), f = mapped("fixed"), p = mapped("plain");
  ASSERT_TRUE(s && f && p);
  ASSERT_TRUE(wait([&] { return desktop_->kept_above(s); }));
  EXPECT_EQ(desktop_->size(s), (std::pair{420, 560}));
  EXPECT_EQ(desktop_->min_size(s), (std::pair{320, 360}));
  EXPECT_TRUE(desktop_->has_state(s, "_NET_WM_STATE_SKIP_TASKBAR"));
  EXPECT_FALSE(desktop_->accepts_input(s));
  for (auto id : testing::kBackgroundThrottlingFeatures) {
    EXPECT_FALSE(feature_enabled(shell_->native_window("special"), id)) << id;
    EXPECT_TRUE(feature_enabled(shell_->native_window("plain"), id)) << id;
  }
  // A window that cannot be resized has its size as its minimum.
  EXPECT_EQ(desktop_->min_size(f), (std::pair{420, 560}));

  EXPECT_FALSE(desktop_->kept_above(p));
  EXPECT_FALSE(desktop_->has_state(p, "_NET_WM_STATE_SKIP_TASKBAR"));
  EXPECT_TRUE(desktop_->accepts_input(p));
  EXPECT_EQ(desktop_->title(p), "requests");
}

TEST_F(WindowRequestsTest, RequestsChangeTheWindowAndFailOnceItIsGone) {
  ASSERT_TRUE(shell_->open_window(options("w")).has_value());
  ::Window w = mapped("w");
  ASSERT_TRUE(w);

  ASSERT_TRUE(shell_->set_keep_above("w", true).has_value());
  EXPECT_TRUE(wait([&] { return desktop_->kept_above(w); }));
  ASSERT_TRUE(shell_->set_keep_above("w", false).has_value());
  EXPECT_TRUE(wait([&] { return !desktop_->kept_above(w); }));

  EXPECT_GE(desktop_->input_rectangles(w), 1);
  ASSERT_TRUE(shell_->set_ignore_cursor_events("w", true).has_value());
  EXPECT_TRUE(wait([&] { return desktop_->input_rectangles(w) == 0; }));
  ASSERT_TRUE(shell_->set_ignore_cursor_events("w", false).has_value());
  EXPECT_TRUE(wait([&] { return desktop_->input_rectangles(w) >= 1; }));

  gtk_window_iconify(shell_->native_window("w"));
  ASSERT_TRUE(wait([&] { return desktop_->minimised(w); }));
  ASSERT_TRUE(shell_->request_window("w", WindowRequest::Unminimize).has_value());
  ASSERT_TRUE(shell_->request_window("w", WindowRequest::Show).has_value());
  ASSERT_TRUE(shell_->request_window("w", WindowRequest::Focus).has_value());
  EXPECT_TRUE(wait([&] { return !desktop_->minimised(w) && desktop_->active_window() == w; }));

  ASSERT_TRUE(shell_->request_window("w", WindowRequest::Close).has_value());
  EXPECT_FALSE(shell_->has_window("w"));
  const std::string gone = no_window_text("w");
  EXPECT_EQ(gone, "no window is labelled w");
  for (auto r : {WindowRequest::Unminimize, WindowRequest::Show, WindowRequest::Focus, WindowRequest::Close})
    EXPECT_EQ(shell_->request_window("w", r).error(), gone);
  EXPECT_EQ(shell_->set_keep_above("w", true).error(), gone);
  EXPECT_EQ(shell_->set_ignore_cursor_events("w", true).error(), gone);
}

TEST_F(WindowRequestsTest, RequestsFromWorkersRunOnTheLoopAndAnswer) {
  ASSERT_TRUE(shell_->open_window(options("w")).has_value());
  ::Window w = mapped("w");
  ASSERT_TRUE(w);

  std::atomic<int> stage{0};
  bv::Result<void> above, shaped, after_close, opened[2];
  bool seen = false, seen_after = true;
  std::thread worker([&] {
    seen = shell_->has_window("w");
    above = shell_->set_keep_above("w", true);
    shaped = shell_->set_ignore_cursor_events("w", true);
    stage = 1;
    while (stage != 2) std::this_thread::yield();  // the loop closes the window meanwhile
    after_close = shell_->set_keep_above("w", false);
    seen_after = shell_->has_window("w");
    stage = 3;
  });
  ASSERT_TRUE(wait([&] { return stage == 1; }));
  EXPECT_TRUE(seen);
  EXPECT_TRUE(above.has_value()) << above.error();
  EXPECT_TRUE(shaped.has_value()) << shaped.error();
  EXPECT_TRUE(wait([&] { return desktop_->kept_above(w) && desktop_->input_rectangles(w) == 0; }));
  EXPECT_TRUE(shell_->close_window("w"));
  stage = 2;
  ASSERT_TRUE(wait([&] { return stage == 3; }));
  worker.join();
  EXPECT_EQ(after_close.error(), no_window_text("w"));
  EXPECT_FALSE(seen_after);

  // Two workers that open "unless it exists" at once leave one window, and both succeed.
  auto open_once = [&] {
    return shell_->call_on_loop([&]() -> bv::Result<void> {
      if (shell_->has_window("one")) return shell_->request_window("one", WindowRequest::Focus);
      return shell_->open_window(options("one"));
    });
  };
  std::atomic<int> done{0};
  std::thread a([&] { opened[0] = open_once(); ++done; });
  std::thread b([&] { opened[1] = open_once(); ++done; });
  ASSERT_TRUE(wait([&] { return done == 2; }));
  a.join();
  b.join();
  EXPECT_TRUE(opened[0].has_value()) << opened[0].error();
  EXPECT_TRUE(opened[1].has_value()) << opened[1].error();
  EXPECT_EQ(shell_->window_labels(), std::vector<std::string>{"one"});
}

TEST_F(WindowRequestsTest, APanicInALoopTaskIsAnsweredAsItsMessage) {
  auto r = shell_->call_on_loop([]() -> bv::Result<void> { bv::panic("the request broke"); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "the request broke");
}

TEST_F(WindowRequestsTest, ARequestTheLoopDropsAtExitFails) {
  ASSERT_TRUE(shell_->open_window(options("w")).has_value());
  std::optional<bv::Result<void>> answer;
  Shell* shell = shell_.get();
  // A task waiting on the loop when the shell goes: the loop never turns
  // again, and the request fails instead of holding up the exit.
  shell_->runtime().spawn([&answer, shell] { answer = shell->set_keep_above("w", true); });
  shell_.reset();
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->has_value());
  EXPECT_EQ(answer->error(), kRequestDroppedText);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::webview_shell

// The engine settings that keep the program's resting memory small, read
// back through the shell on the program's own windows: one web context with
// the document-viewer cache model for all of them, the compact live window's
// page in the main window's web process, and the scanned-page reader in a
// process of its own (its recognition work never holds up the main page).
// The main window and the reader are never slowed down while hidden.
// Which views share a process is seen as WebKit reports it: ending the main
// page's process ends the pages of every view in it, and no other.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "desktop/app.hpp"
#include "desktop/compact_window.hpp"
#include "desktop/kept_ocr_window.hpp"
#include "gui_support.hpp"
#include "web_views.hpp"

namespace bv::desktop {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
using webview_shell::Shell;

constexpr std::string_view kPage = "document.title = 'up';";

class MemorySettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run -a)";
    webview_shell::testing::prepare_web_environment();
    webview_shell::ShellConfig config;
    config.scheme = "bvmemory";
    config.assets = webview_shell::testing::script_pages(
        {{"/", kPage}, {"/live/compact", kPage}, {std::string(kKeptOcrPagePath), kPage}});
    auto made = Shell::create(std::move(config));
    ASSERT_TRUE(made.has_value()) << made.error();
    shell_ = std::move(*made);
    app_.emplace(shell_->state(), shell_->runtime(), shell_.get());
  }

  void TearDown() override { shell_.reset(); }

  // Waits for the window's page and notes when its web process ends.
  void watch(const std::string& label) {
    WebKitWebView* view = shell_->web_view(label);
    ASSERT_NE(view, nullptr) << label;
    webview_shell::testing::count_process_ends(view, &ended_[label]);
    ASSERT_TRUE(webview_shell::testing::wait_for_title(*shell_, view, "up")) << label << " never loaded its page";
  }

  std::unique_ptr<Shell> shell_;
  std::optional<dispatch::AppHandle> app_;
  CompactWindowState compact_;
  std::map<std::string, int> ended_;
};

TEST_F(MemorySettingsTest, TheWindowsShareOneContextAndTheCompactWindowTheMainWebProcess) {
  ASSERT_TRUE(open_main_window(*shell_).has_value());
  watch("main");
  ASSERT_TRUE(open_compact_window(*app_, compact_).has_value());
  watch(std::string(kCompactWindowLabel));
  ASSERT_TRUE(shell_->open_window(kept_ocr_window_options()).has_value());
  watch(std::string(kKeptOcrWindowLabel));

  // The main window and the reader keep their timers on time while hidden.
  for (auto id : webview_shell::testing::kBackgroundThrottlingFeatures) {
    EXPECT_FALSE(webview_shell::testing::feature_enabled(shell_->web_view("main"), id)) << id;
    EXPECT_FALSE(webview_shell::testing::feature_enabled(shell_->web_view(std::string(kKeptOcrWindowLabel)), id)) << id;
  }

  EXPECT_EQ(webkit_web_context_get_cache_model(shell_->web_context()), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  for (const auto& label : {std::string("main"), std::string(kCompactWindowLabel), std::string(kKeptOcrWindowLabel)})
    EXPECT_EQ(webkit_web_view_get_context(shell_->web_view(label)), shell_->web_context()) << label;

  webkit_web_view_terminate_web_process(shell_->web_view("main"));
  const std::string compact(kCompactWindowLabel), reader(kKeptOcrWindowLabel);
  EXPECT_TRUE(shell_->run_until([&] { return ended_["main"] == 1 && ended_[compact] == 1; }, 30s))
      << "main " << ended_["main"] << ", compact " << ended_[compact];
  // The reader's page still runs a script to its end.
  EXPECT_TRUE(webview_shell::testing::page_answers(*shell_, shell_->web_view(reader)));
  EXPECT_EQ(ended_[reader], 0);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop

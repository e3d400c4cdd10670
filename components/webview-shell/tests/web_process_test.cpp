// The web engine set-up that keeps the program small: one web context with
// the document-viewer cache model for every window, and windows that share
// another window's web process when asked to. Which views share a process is
// seen the way WebKit reports it: ending one view's web process ends the
// pages of every view in it, and no other.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "gui_support.hpp"
#include "web_views.hpp"
#include "webview-shell/shell.hpp"

namespace bv::webview_shell {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;

constexpr std::string_view kPage = "document.title = 'up';";

class WebProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run -a)";
    testing::prepare_web_environment();
    ShellConfig config;
    config.scheme = "bvprocess";
    config.assets = testing::script_pages({{"/", kPage}});
    auto made = Shell::create(std::move(config));
    ASSERT_TRUE(made.has_value()) << made.error();
    shell_ = std::move(*made);
  }

  void open(const std::string& label, const std::string& web_process_of = "") {
    WindowOptions o;
    o.label = label;
    o.web_process_of = web_process_of;
    ASSERT_TRUE(shell_->open_window(o).has_value()) << label;
    WebKitWebView* view = shell_->web_view(label);
    ASSERT_NE(view, nullptr) << label;
    testing::count_process_ends(view, &ended_[label]);
    ASSERT_TRUE(testing::wait_for_title(*shell_, view, "up")) << label << " never loaded its page";
  }

  bool answers(const std::string& label) { return testing::page_answers(*shell_, shell_->web_view(label)); }

  std::unique_ptr<Shell> shell_;
  std::map<std::string, int> ended_;
};

TEST_F(WebProcessTest, EveryWindowUsesTheOneContextWithTheDocumentViewerCacheModel) {
  ASSERT_NE(shell_->web_context(), nullptr);
  EXPECT_EQ(webkit_web_context_get_cache_model(shell_->web_context()), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  open("main");
  open("beside", "main");
  open("apart");
  for (const char* label : {"main", "beside", "apart"})
    EXPECT_EQ(webkit_web_view_get_context(shell_->web_view(label)), shell_->web_context()) << label;
  EXPECT_EQ(shell_->web_view("nothing"), nullptr);
}

TEST_F(WebProcessTest, AWindowSharesTheWebProcessOfTheWindowItNamesAndNoOther) {
  open("main");
  open("beside", "main");
  open("apart");
  open("orphan", "no-such-window");  // falls back to a process of its own

  webkit_web_view_terminate_web_process(shell_->web_view("main"));
  ASSERT_TRUE(shell_->run_until([&] { return ended_["main"] == 1 && ended_["beside"] == 1; }, 30s))
      << "main " << ended_["main"] << ", beside " << ended_["beside"];
  EXPECT_TRUE(answers("apart"));
  EXPECT_TRUE(answers("orphan"));
  EXPECT_EQ(ended_["apart"], 0);
  EXPECT_EQ(ended_["orphan"], 0);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::webview_shell

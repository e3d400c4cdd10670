// What each window may call, in the real shell under the virtual display
// with the application's own manifests, capabilities and command table: the
// hidden reader window reaches its reader commands and none of the cloud
// reading ones, and the main window none of the reader's. Each page reports
// every answer through a "report" command granted to both windows.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <vector>

#include "dispatch/app_permissions.hpp"
#include "gui_support.hpp"
#include "internal.hpp"
#include "reader_fixture.hpp"

namespace bv::desktop::testing {
namespace {
namespace BV_UNITY_ID {

using dispatch::Arg;
using dispatch::RunMode;
using records::Json;

// Calls each command in turn and reports what it answered or why it failed.
constexpr std::string_view kCallsScript = R"JS(
(async () => {
  const s = window.__bvShell;
  for (const [cmd, args] of CALLS) {
    let report;
    try {
      const value = await s.invoke(cmd, args);
      report = { cmd, ok: true, value: value instanceof Uint8Array ? "bytes " + value.length : value };
    } catch (e) {
      report = { cmd, ok: false, error: String(e && e.message ? e.message : e) };
    }
    await s.invoke("report", { report });
  }
  await s.invoke("report", { report: { cmd: "done" } });
})();
)JS";

std::string calls_page(const std::string& calls) {
  return "const CALLS = " + calls + ";\n" + std::string(kCallsScript);
}

const std::string kReaderCalls = R"([
  ["kept_ocr_next", {"engine": "engine-a"}],
  ["kept_ocr_page_layout", new Uint8Array([1, 2, 3])],
  ["kept_cloud_plan", {"sourceId": "s", "relativePath": "scan.pdf"}],
  ["kept_cloud_file", {"file": {"sourceId": "s", "relativePath": "scan.pdf", "contentHash": "h"}}],
  ["folder_grant_list", {}]
])";
const std::string kMainCalls = R"([
  ["kept_ocr_next", {"engine": "engine-a"}],
  ["kept_ocr_finish", {"result": {}}],
  ["kept_cloud_plan", {"sourceId": "s", "relativePath": "scan.pdf"}]
])";

class ReaderAccess : public ReaderTest {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run -a)";
    webview_shell::testing::prepare_web_environment();
    webview_shell::ShellConfig config;
    config.scheme = "bvaccess";
    config.assets = webview_shell::testing::script_pages(
        {{std::string(kKeptOcrPagePath), reader_script_}, {"/main.html", main_script_}});
    // The application's manifests with the test's "report" beside its commands.
    webview_shell::ManifestMap manifests = dispatch::app_manifests();
    std::vector<std::string_view> names(dispatch::command_names().begin(), dispatch::command_names().end());
    names.push_back("report");
    manifests.insert_or_assign(std::string(webview_shell::kAppManifestKey), webview_shell::command_manifest(names));
    config.authority = std::make_shared<webview_shell::PermissionAuthority>(std::move(manifests),
                                                                          webview_shell::ResolvedGrants{});
    auto made = webview_shell::Shell::create(std::move(config));
    ASSERT_TRUE(made.has_value()) << made.error();
    shell_ = std::move(*made);
    for (const auto& capability : dispatch::app_capabilities())
      ASSERT_TRUE(shell_->add_capability(capability).has_value()) << capability.identifier;
    ASSERT_TRUE(shell_->add_capability({"test-report", "", true, {}, {std::string(kKeptOcrWindowLabel), "main"}, {},
                                        {"allow-report"}})
                    .has_value());
    app_with_shell_.emplace(registry(), shell_->runtime(), shell_.get());
    shell_->set_dispatcher(dispatcher());
  }

  void TearDown() override { shell_.reset(); }

  // The application's table, and "report" beside it.
  webview_shell::Dispatcher dispatcher() {
    std::vector<dispatch::Command> own;
    own.push_back(dispatch::command(
        "report", RunMode::EventLoop,
        [this](const std::string& window, Json r) {
          std::lock_guard lock(mutex_);
          reports_[window].push_back(std::move(r));
        },
        WindowLabel{}, Arg<Json>{"report"}));
    auto reports = std::make_shared<const dispatch::CommandTable>(std::move(own));
    return [reports, app_table = detail::app_commands(), app = *app_with_shell_](webview_shell::Invocation&& inv,
                                                                              webview_shell::Reply reply) {
      const auto& table = inv.command == "report" ? *reports : *app_table;
      return dispatch::dispatch_command(table, app, std::move(inv), std::move(reply));
    };
  }

  // The label of the calling window.
  struct WindowLabel {
    using Value = std::string;
    Result<Value> take(dispatch::CallState& call) const { return call.invocation().window; }
  };

  // Opens the window, waits for its last report and gives them all by command.
  std::map<std::string, Json> run_page(webview_shell::WindowOptions options) {
    const std::string label = options.label;
    EXPECT_TRUE(shell_->open_window(options).has_value());
    EXPECT_TRUE(shell_->run_until(
        [&] {
          std::lock_guard lock(mutex_);
          const auto& got = reports_[label];
          return !got.empty() && got.back().value("cmd", "") == "done";
        },
        std::chrono::seconds(60)));
    std::lock_guard lock(mutex_);
    std::map<std::string, Json> by_command;
    for (const auto& r : reports_[label]) by_command[r.value("cmd", "")] = r;
    return by_command;
  }

  static std::string refusal(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
  }

  std::string reader_script_ = calls_page(kReaderCalls);
  std::string main_script_ = calls_page(kMainCalls);
  std::unique_ptr<webview_shell::Shell> shell_;
  std::optional<AppHandle> app_with_shell_;
  std::mutex mutex_;
  std::map<std::string, std::vector<Json>> reports_;
};

TEST_F(ReaderAccess, TheReaderWindowReachesOnlyItsReaderCommands) {
  auto reports = run_page(kept_ocr_window_options());
  EXPECT_EQ(reports["kept_ocr_next"]["ok"], true) << reports["kept_ocr_next"];
  EXPECT_EQ(reports["kept_ocr_next"]["value"], nullptr);  // nothing queued
  EXPECT_EQ(reports["kept_ocr_page_layout"]["ok"], true) << reports["kept_ocr_page_layout"];
  EXPECT_EQ(reports["kept_ocr_page_layout"]["value"], false);  // three bytes are no image
  for (const char* refused : {"kept_cloud_plan", "kept_cloud_file", "folder_grant_list"}) {
    EXPECT_EQ(reports[refused]["ok"], false) << refused;
    EXPECT_EQ(reports[refused]["error"], refusal(refused)) << reports[refused];
  }
}

TEST_F(ReaderAccess, TheMainWindowReachesNoReaderCommand) {
  webview_shell::WindowOptions options;
  options.label = "main";
  options.path = "/main.html";
  options.visible = false;
  options.background_throttling = false;
  auto reports = run_page(options);
  for (const char* refused : {"kept_ocr_next", "kept_ocr_finish"}) {
    EXPECT_EQ(reports[refused]["ok"], false) << refused;
    EXPECT_EQ(reports[refused]["error"], refusal(refused)) << reports[refused];
  }
  EXPECT_EQ(reports["kept_cloud_plan"]["ok"], true) << reports["kept_cloud_plan"];
  EXPECT_EQ(reports["kept_cloud_plan"]["value"], nullptr);  // no such file
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop::testing

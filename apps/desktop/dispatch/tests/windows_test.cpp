// The dispatch frame behind real windows: the program's three capabilities,
// commands of every run mode answered through the shell, refusals by window.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "dispatch/app_permissions.hpp"
#include "dispatch/dispatch.hpp"
#include "webview-shell/memory_assets.hpp"
#include "webview-shell/shell.hpp"

namespace bv::dispatch {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
using namespace webview_shell;

// Every page runs the same calls and reports what each answered through a
// command its window may call.
constexpr std::string_view kPage = R"JS(
(async () => {
  const s = window.__bvShell;
  const sink = location.pathname === "/ocr-reader.html" ? "kept_ocr_finish" : "record_egress_event";
  const out = {};
  const attempt = async (key, fn) => {
    try { out[key] = { ok: await fn() }; } catch (e) { out[key] = { err: e }; }
  };
  await attempt("battery", () => s.invoke("power_low_battery"));
  await attempt("notes", () => s.invoke("note_list", {}));
  await attempt("token", () => s.invoke("session_token_load", {}));
  await attempt("ocrNext", () => s.invoke("kept_ocr_next", { engine: "tesseract" }));
  await attempt("layoutJson", () => s.invoke("kept_ocr_page_layout", {}));
  await attempt("layoutRaw", async () => Array.from(await s.invoke("kept_ocr_page_layout", new Uint8Array([9, 8]))));
  await attempt("update", () => s.invoke("update_check", {}));
  await attempt("listen", () => s.listen("models:progress", () => {}).then(() => "listening"));
  await s.invoke(sink, { out: { window: location.search.slice(1), ...out } });
})();
)JS";

class WindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 0);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
    ShellConfig config;
    config.scheme = "bvdispatch";
    std::map<std::string, MemoryAssets::File> files;
    for (auto path : {"/index.html", "/ocr-reader.html"}) files[path] = {script_page(kPage), "text/html"};
    config.assets = std::make_shared<MemoryAssets>(std::move(files));
    authority_ = std::make_shared<PermissionAuthority>(app_manifests(), ResolvedGrants{});
    config.authority = authority_;
    auto made = Shell::create(std::move(config));
    ASSERT_TRUE(made.has_value()) << made.error();
    shell_ = std::move(*made);
    ASSERT_TRUE(add_app_capabilities(*authority_).has_value());

    auto record = [this](Json out, AppHandle app) {
      EXPECT_NE(app.shell(), nullptr);
      std::lock_guard l(mutex_);
      std::string window = out["window"].get<std::string>();
      reports_[window] = std::move(out);
    };
    std::vector<Command> commands = {
        command("power_low_battery", RunMode::Blocking, [] { return false; }),
        command("note_list", RunMode::Async, [] { return Json::array(); }),
        command("session_token_load", RunMode::Async, [] { return std::optional<std::string>{}; }),
        command("kept_ocr_next", RunMode::Blocking, [](std::string engine) { return engine; },
                Arg<std::string>{"engine"}),
        command("kept_ocr_page_layout", RunMode::Blocking, [](RawRequest raw) { return raw.body; },
                Raw{"expected the page image as raw bytes"}),
        command("record_egress_event", RunMode::EventLoop, record, Arg<Json>{"out"}, Handle{}),
        command("kept_ocr_finish", RunMode::Blocking, record, Arg<Json>{"out"}, Handle{}),
    };
    auto table = std::make_shared<const CommandTable>(std::move(commands));
    AppHandle app(shell_->state(), shell_->runtime(), shell_.get());
    shell_->set_dispatcher(make_dispatcher(table, app));
  }
  void TearDown() override { shell_.reset(); }

  std::map<std::string, Json> run_windows() {
    // The query names the window in the page's report.
    EXPECT_TRUE(shell_->open_window({"main", "/index.html?main", "", "main", 300, 200, true}).has_value());
    EXPECT_TRUE(shell_->open_window({"live-compact", "/index.html?live-compact", "", "compact", 300, 200, true}));
    EXPECT_TRUE(shell_->open_window({"kept-ocr", "/ocr-reader.html?kept-ocr", "", "", 300, 200, false}));
    auto complete = [&] {
      std::lock_guard l(mutex_);
      return reports_.size() == 3;
    };
    EXPECT_TRUE(shell_->run_until(complete, 60s));
    std::lock_guard l(mutex_);
    return reports_;
  }

  std::shared_ptr<PermissionAuthority> authority_;
  std::unique_ptr<Shell> shell_;
  std::mutex mutex_;
  std::map<std::string, Json> reports_;  // by window
};

Json ok(Json v) { return Json{{"ok", std::move(v)}}; }
Json err(std::string text) { return Json{{"err", std::move(text)}}; }

TEST_F(WindowsTest, EachWindowGetsItsCommandsAndRefusalsNameTheCommand) {
  auto seen = run_windows();
  ASSERT_EQ(seen.size(), 3u);
  const Json refused_ocr = err("Command kept_ocr_next not allowed by ACL");
  const Json refused_layout = err("Command kept_ocr_page_layout not allowed by ACL");

  Json main = seen["main"];
  EXPECT_EQ(main["battery"], ok(false));
  EXPECT_EQ(main["notes"], ok(Json::array()));
  EXPECT_EQ(main["token"], ok(nullptr));
  EXPECT_EQ(main["ocrNext"], refused_ocr);
  EXPECT_EQ(main["layoutJson"], refused_layout);
  EXPECT_EQ(main["update"], err("Command update_check not found"));
  EXPECT_EQ(main["listen"], ok("listening"));

  Json compact = seen["live-compact"];
  EXPECT_EQ(compact["battery"], ok(false));
  EXPECT_EQ(compact["notes"], ok(Json::array()));
  EXPECT_EQ(compact["token"], err("Command session_token_load not allowed by ACL"));
  EXPECT_EQ(compact["ocrNext"], refused_ocr);
  EXPECT_EQ(compact["listen"], ok("listening"));

  Json reader = seen["kept-ocr"];
  EXPECT_EQ(reader["battery"], ok(false));
  EXPECT_EQ(reader["notes"], err("Command note_list not allowed by ACL"));
  EXPECT_EQ(reader["token"], err("Command session_token_load not allowed by ACL"));
  EXPECT_EQ(reader["ocrNext"], ok("tesseract"));
  EXPECT_EQ(reader["layoutJson"], err("expected the page image as raw bytes"));
  EXPECT_EQ(reader["layoutRaw"], ok(Json::array({9, 8})));
  EXPECT_EQ(reader["update"], err("Command update_check not allowed by ACL"));
  EXPECT_EQ(reader["listen"], err("Command plugin:event|listen not allowed by ACL"));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::dispatch

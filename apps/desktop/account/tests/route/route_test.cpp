// The built-in service as the pages reach it: under the app scheme's own
// path in a real web view, answering the program's own pages only.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <nlohmann/json.hpp>

#include "account/address.hpp"
#include "account/service.hpp"
#include "gui_support.hpp"
#include "webview-shell/shell.hpp"

namespace bv::account {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
namespace ws = webview_shell;

// Calls the service as the pages' client does, then reports what it saw.
constexpr std::string_view kOwnPage = R"JS(
(async () => {
  const out = {};
  const answer = async (r) => ({ status: r.status, body: await r.json(), due: r.headers.get("x-brisvander-update-due") });
  const key = await crypto.subtle.generateKey({ name: "ECDSA", namedCurve: "P-256" }, true, ["sign"]);
  const spki = new Uint8Array(await crypto.subtle.exportKey("spki", key.publicKey));
  const publicKey = btoa(String.fromCharCode(...spki)).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
  const base = "app://localhost/__account";
  out.start = await answer(await fetch(base + "/auth/device/start", {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Brisvander-Desktop-Version": "0.11.1" },
    body: JSON.stringify({ platform: "linux", hostname: "desk", appVersion: "0.11.1", osVersion: "", publicKey, keyAlg: "ES256" }),
  }));
  out.denied = await answer(await fetch(base + "/auth/device/poll", {
    method: "POST", headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ deviceCode: out.start.body.deviceCode, signature: "AAAA" }),
  }));
  out.big = await answer(await fetch(base + "/auth/device/poll", { method: "POST", body: new Uint8Array(10 * 1024 * 1024) }));
  out.me = await answer(await fetch(base + "/me", { headers: { Authorization: "Bearer " + "x".repeat(5000) } }));
  out.relative = await answer(await fetch("/__account/realtime/sessions/active"));
  await window.__bvShell.invoke("report", out);
})();
)JS";

class RouteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ws::testing::prepare_web_environment(); }

  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "bv-account-route-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    ws::ShellConfig config;
    config.scheme = "app";
    config.version = "0.11.1";
    config.assets = ws::testing::script_pages({{"/page.html", kOwnPage}});
    ws::ManifestMap manifests = ws::shell_manifests();
    const std::string_view commands[] = {"report"};
    manifests.emplace(std::string(ws::kAppManifestKey), ws::command_manifest(commands));
    config.authority = std::make_shared<ws::PermissionAuthority>(std::move(manifests), ws::ResolvedGrants{});
    auto made = ws::Shell::create(std::move(config));
    ASSERT_TRUE(made.has_value()) << made.error();
    shell_ = std::move(*made);
    ASSERT_TRUE(shell_->add_capability({"localhost", "", true, {}, {"main"}, {}, {"allow-report"}}).has_value());
    shell_->set_dispatcher([this](ws::Invocation&& inv, ws::Reply reply) {
      if (inv.command != "report") return false;
      std::lock_guard lock(mutex_);
      report_ = json::parse(std::get<ws::JsonBody>(inv.body).text);
      reply.json("null");
      return true;
    });
    service_ = std::make_shared<BuiltInService>(dir_, clock_);
    ws::Route route = built_in_route(service_);
    auto inner = route.handler;
    route.handler = [this, inner](const ws::RouteRequest& r) {
      ++calls_;
      return inner(r);
    };
    ASSERT_TRUE(shell_->add_route(std::move(route)).has_value());
  }

  void TearDown() override {
    shell_.reset();
    fs::remove_all(dir_);
  }

  std::optional<json> report() {
    std::lock_guard lock(mutex_);
    return report_;
  }

  fs::path dir_;
  SystemClock clock_;
  std::shared_ptr<BuiltInService> service_;
  std::unique_ptr<ws::Shell> shell_;
  std::atomic<int> calls_{0};
  std::mutex mutex_;
  std::optional<json> report_;
};

TEST_F(RouteTest, TheProgramsOwnPageReachesTheServiceWithItsErrorAnswers) {
  ASSERT_TRUE(shell_->open_window({"main", "/page.html", "", "main", 300, 200, true}).has_value());
  ASSERT_TRUE(shell_->run_until([&] { return report().has_value(); }, 60s));
  json out = *report();
  EXPECT_EQ(out["start"]["status"], 200) << out.dump();
  EXPECT_EQ(out["start"]["body"]["expiresIn"], 300);
  EXPECT_TRUE(out["start"]["due"].is_null());
  EXPECT_EQ(out["denied"]["status"], 200);
  EXPECT_EQ(out["denied"]["body"]["status"], "denied");
  EXPECT_EQ(out["big"]["status"], 413);
  EXPECT_EQ(out["big"]["body"]["error"]["code"], "request.too_large");
  EXPECT_EQ(out["me"]["status"], 401);
  EXPECT_EQ(out["me"]["body"]["error"]["code"], "auth.invalid_token");
  EXPECT_EQ(out["relative"]["body"]["error"]["code"], "auth.missing_token");
  EXPECT_EQ(calls_.load(), 5);
}

TEST_F(RouteTest, APageOfAnotherOriginNeverReachesTheService) {
  std::string foreign =
      "data:text/html,<script>fetch('app://localhost/__account/auth/device/start',{method:'POST',body:'{}'})"
      ".then(r=>document.title=String(r.status)).catch(()=>document.title='failed');"
      "fetch('app://localhost/__account/me').catch(()=>{});</script>";
  ASSERT_TRUE(shell_->open_window({"main", "", foreign, "main", 300, 200, true}).has_value());
  shell_->run_until([] { return false; }, 2000ms);
  EXPECT_EQ(calls_.load(), 0);
}

TEST(RouteRules, PrefixesThatCannotBeRoutes) {
  ws::testing::prepare_web_environment();
  auto shell = ws::Shell::create(ws::ShellConfig{});
  ASSERT_TRUE(shell.has_value()) << shell.error();
  auto handler = [](const ws::RouteRequest&) { return ws::RouteResponse{}; };
  for (const char* prefix : {"", "/", "__account", "/__ipc", "/a/b", "/A", "/a?b"})
    EXPECT_FALSE((*shell)->add_route({prefix, 1024, handler}).has_value()) << prefix;
  EXPECT_TRUE((*shell)->add_route({"/__account", 1024, handler}).has_value());
  EXPECT_FALSE((*shell)->add_route({"/__account", 1024, handler}).has_value());
  EXPECT_FALSE((*shell)->add_route({"/other", 1024, nullptr}).has_value());
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::account

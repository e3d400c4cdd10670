// The built-in service as the pages reach it: under the app scheme's own
// path in a real web view, answering the program's own pages only.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <nlohmann/json.hpp>

#include "account/address.hpp"
#include "account/service.hpp"
#include "dispatch/dispatch.hpp"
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

// More calls than the service's lane holds while its store does not answer:
// what the page gets for the one refused, beside what it gets for a service
// only an online account offers.
constexpr std::string_view kBeyondTheLane = R"JS(
(async () => {
  const answer = async (r) => ({ status: r.status, body: await r.json() });
  const base = "app://localhost/__account";
  const out = { remoteOnly: await answer(await fetch(base + "/knowledge")) };
  const held = [];
  for (let i = 0; i < 24; ++i) held.push(fetch(base + "/me"));
  out.refused = await answer(await Promise.any(held));
  await window.__bvShell.invoke("report", out);
  await Promise.allSettled(held);
  await window.__bvShell.invoke("report", { settled: held.length });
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
    config.assets = ws::testing::script_pages({{"/page.html", kOwnPage}, {"/beyond.html", kBeyondTheLane}});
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
      if (r.path == "/me") {
        // A store that does not answer while the test holds it.
        std::unique_lock lock(gate_);
        ++held_;
        gate_moved_.notify_all();
        gate_moved_.wait(lock, [&] { return !holding_; });
      }
      return inner(r);
    };
    ASSERT_TRUE(shell_->add_route(std::move(route)).has_value());
  }

  void TearDown() override {
    release();
    shell_.reset();
    fs::remove_all(dir_);
  }

  std::optional<json> report() {
    std::lock_guard lock(mutex_);
    return report_;
  }

  void release() {
    std::lock_guard lock(gate_);
    holding_ = false;
    gate_moved_.notify_all();
  }
  int held() {
    std::lock_guard lock(gate_);
    return held_;
  }
  void take_report() {
    std::lock_guard lock(mutex_);
    report_.reset();
  }

  fs::path dir_;
  SystemClock clock_;
  std::mutex gate_;
  std::condition_variable gate_moved_;
  bool holding_ = false;
  int held_ = 0;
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

// A request the service's full lane refuses is said as the drive's trouble,
// never as a service this account lacks: the pages leave such a part out
// without a word.
TEST_F(RouteTest, ARequestBeyondTheLaneIsAnsweredWithTheDrivesWordsNotAsAServiceNotOffered) {
  {
    std::lock_guard lock(gate_);
    holding_ = true;
  }
  ASSERT_TRUE(shell_->open_window({"main", "/beyond.html", "", "main", 300, 200, true}).has_value());
  ASSERT_TRUE(shell_->run_until([&] { return report().has_value(); }, 60s));
  const json out = *report();
  // The lane counts a request as out from its hand-over; it reaches the store
  // a moment later on a busy machine.
  EXPECT_TRUE(shell_->run_until([&] { return held() == static_cast<int>(dispatch::kDriveLaneLimit); }, 60s))
      << held() << " held";
  EXPECT_EQ(out["refused"]["status"], 503) << out.dump();
  EXPECT_EQ(out["refused"]["body"]["error"]["message"], dispatch::kDataFolderNotAnsweringText);
  EXPECT_NE(out["refused"]["body"]["error"]["code"], out["remoteOnly"]["body"]["error"]["code"]) << out.dump();
  // Once the store answers, every held request is answered.
  take_report();
  release();
  ASSERT_TRUE(shell_->run_until([&] { return report().has_value(); }, 60s));
  EXPECT_EQ((*report())["settled"], 24);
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

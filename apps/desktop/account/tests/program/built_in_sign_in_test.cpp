// The real program with a fresh data folder and no account-service setting:
// the sign-in page signs in by code against the built-in service, this
// computer is connected and "/live" opens with the first-run guide, with no route to the outside
// and nothing of the account's in the egress ledger; after a restart the user is still
// signed in. With a remote address set, the built-in service is gone.
#include <gtest/gtest.h>
// Only where the build wired the page harness (the test build of the program exists).
#ifdef BV_PAGE_HARNESS_AGENT

#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "page_harness.hpp"
#include "records/json.hpp"
#include "test-support/cpu_stress.hpp"
#include "test_keyring.hpp"

namespace bv::account {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using desktop::testing::PageHarness;
using records::Json;

struct TempHome {
  fs::path path;
  TempHome() {
    std::string tmpl = (fs::temp_directory_path() / "bv-account-program-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempHome() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The ledger's rows but the program's own fetches of missing on-device
// models, which the signed-in pages start whatever the account service is.
long long ledger_rows_but_model_fetches(const fs::path& db_file) {
  sqlite3* db = nullptr;
  long long rows = -1;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM egress_ledger WHERE category <> 'model'", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
      rows = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return rows;
}

TEST(BuiltInSignInProgram, ANewUserSignsInAndReachesLiveWithNothingLeavingTheComputer) {
  // This test process, and with it the program it starts, moves to a network
  // namespace of its own: no route anywhere, so any connection the program
  // tried would fail. The display, the session bus and the harness speak
  // over socket files, which still reach.
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "this test needs network namespaces";
  keychain::testing::TestKeyring keyring;
  TempHome home;
  PageHarness::Options options;
  options.home = home.path;
  const fs::path data = home.path / "data" / "app.brisvander.desktop";

  std::string access;
  {
    PageHarness page(options);
    ASSERT_TRUE(page.started()) << page.output();
    ASSERT_TRUE(page.wait_for("document.documentElement.hasAttribute('data-app-up') && location.pathname === '/signin'", 60s))
        << page.output();
    auto base = page.run("return await window.__bvShell.invoke('account_service_address');");
    ASSERT_TRUE(base) << base.error();
    EXPECT_EQ(*base, "app://localhost/__account");
    // The account on this computer signs in at once, with "Sign in".
    ASSERT_TRUE(page.click("Sign in")) << page.output();
    // The account on this computer connects the computer at once: it lands on Live,
    // where the new user's first-run guide opens (this account has no phone step).
    ASSERT_TRUE(page.wait_for("location.pathname === '/live'", 60s)) << page.output();
    ASSERT_TRUE(page.wait_for("location.pathname === '/live' && !!document.querySelector('form.live-start') && "
                              "document.querySelector('[role=dialog] #guide-title')?.textContent === 'What Brisvander does' && "
                              "document.querySelector('[role=dialog]').textContent.includes('Step 1 of 5')",
                              60s))
        << page.run("return document.body.innerText;").value_or(Json("")).dump() << page.output();

    auto stored = page.run(
        "return [localStorage.getItem('brisvander.session'), localStorage.getItem('brisvander.deviceEnrollment')];");
    ASSERT_TRUE(stored) << stored.error();
    Json session = Json::parse((*stored)[0].get<std::string>(), nullptr, false);
    Json enrollment = Json::parse((*stored)[1].get<std::string>(), nullptr, false);
    ASSERT_TRUE(session.is_object() && enrollment.is_object()) << stored->dump();
    EXPECT_EQ(session["refreshToken"], "");
    EXPECT_FALSE(enrollment.value("deviceId", "").empty());
    EXPECT_EQ(enrollment["workspaceId"], session["workspaceId"]);
    access = session.value("accessToken", "");
    ASSERT_FALSE(access.empty());

    // The token works against the service, and the service's answers come
    // from this computer.
    auto devices = page.run("const r = await fetch('app://localhost/__account/devices', {headers: {Authorization: 'Bearer ' + " +
                            Json(access).dump() + "}}); return [r.status, await r.json()];");
    ASSERT_TRUE(devices) << devices.error();
    EXPECT_EQ((*devices)[0], 200);
    ASSERT_EQ((*devices)[1]["devices"].size(), 1u);
    EXPECT_EQ((*devices)[1]["devices"][0]["id"], enrollment["deviceId"]);
  }

  const fs::path store = data / "built-in-account" / "store.json";
  ASSERT_TRUE(fs::exists(store));
  struct stat st {};
  ASSERT_EQ(stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_all(store).find(access), std::string::npos);
  EXPECT_EQ(ledger_rows_but_model_fetches(data / "local-retrieval.sqlite3"), 0);

  // Signed in still, the program opens on Live again, the computer connected.
  PageHarness again(options);
  ASSERT_TRUE(again.started()) << again.output();
  const bool landed =
      again.wait_for("document.documentElement.hasAttribute('data-app-up') && location.pathname === '/live'", 60s);
  auto where = again.run("return location.pathname;");
  ASSERT_TRUE(landed) << (where ? where->dump() : where.error()) << "\n" << again.output();
}

// A user who signs in and at once logs out of a desktop busy with a call:
// the session's processes, the web engine's among them, all get SIGTERM the
// moment the first signed-in page shows, and the next start is signed in.
TEST(BuiltInSignInProgram, ASignInIsKeptWhenTheProgramIsEndedAtOnceOnABusyMachine) {
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "this test needs network namespaces";
  bv::testing::CpuStress stress;
  ASSERT_TRUE(stress.running()) << "this test needs stress-ng";
  keychain::testing::TestKeyring keyring;
  TempHome home;
  PageHarness::Options options;
  options.home = home.path;
  const std::string signed_in =
      "document.documentElement.hasAttribute('data-app-up') && !['/', '/signin'].includes(location.pathname)";
  {
    PageHarness page(options);
    ASSERT_TRUE(page.started()) << page.output();
    ASSERT_TRUE(page.wait_for("document.documentElement.hasAttribute('data-app-up') && location.pathname === '/signin'", 120s))
        << page.output();
    ASSERT_TRUE(page.click("Sign in", 60s)) << page.output();
    ASSERT_TRUE(page.wait_for(signed_in, 120s)) << page.output();
    ASSERT_EQ(::kill(-page.pid(), SIGTERM), 0);
  }
  PageHarness again(options);
  ASSERT_TRUE(again.started()) << again.output();
  const bool landed = again.wait_for(signed_in, 120s);
  auto where = again.run("return location.pathname;");
  ASSERT_TRUE(landed) << (where ? where->dump() : where.error()) << "\n" << again.output();
}

TEST(BuiltInSignInProgram, ARemoteAddressReplacesTheBuiltInServiceAndIsNamedInThePagePolicy) {
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "this test needs network namespaces";
  keychain::testing::TestKeyring keyring;
  TempHome home;
  PageHarness::Options options;
  options.home = home.path;
  options.account_service = "https://accounts.example.com/v1/";
  PageHarness page(options);
  ASSERT_TRUE(page.started()) << page.output();
  ASSERT_TRUE(page.wait_for("document.documentElement.hasAttribute('data-app-up')", 60s)) << page.output();
  auto seen = page.run(
      "const base = await window.__bvShell.invoke('account_service_address');"
      "const page = await fetch(location.origin + '/');"
      "const service = await fetch('app://localhost/__account/auth/device/start', {method: 'POST', body: '{}'});"
      "return [base, page.headers.get('content-security-policy'), (await service.text()).trim().startsWith('{')];");
  ASSERT_TRUE(seen) << seen.error();
  ASSERT_TRUE((*seen)[1].is_string()) << seen->dump();
  EXPECT_EQ((*seen)[0], "https://accounts.example.com/v1");
  const std::string policy = (*seen)[1].get<std::string>();
  EXPECT_NE(policy.find("connect-src 'self' https://accounts.example.com wss://accounts.example.com "), std::string::npos)
      << policy;
  // Nothing of the built-in service answers: the path is only a page address.
  EXPECT_EQ((*seen)[2], false);
  EXPECT_FALSE(fs::exists(home.path / "data" / "app.brisvander.desktop" / "built-in-account"));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::account
#endif

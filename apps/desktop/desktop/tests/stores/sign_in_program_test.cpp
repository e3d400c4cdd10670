// The real program signs in by code against the fake account service, with
// the test keyring as the desktop's secret store: after a restart the user
// is still signed in from the keyring, no token lies in the web view's data
// folder, and the fake verified the hellos that the real device key signed.
#include <gtest/gtest.h>
// Only where the build wired the page harness (the test build of the program exists).
#ifdef BV_PAGE_HARNESS_AGENT

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "fake_account_service.hpp"
#include "page_harness.hpp"
#include "program_pages.hpp"
#include "records/json.hpp"
#include "samplers/program_run.hpp"
#include "temp_dir.hpp"
#include "test_keyring.hpp"

namespace bv::desktop::testing {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using records::Json;

TEST(SignInProgram, SignsInByCodeAndIsStillSignedInFromTheKeyringAfterARestart) {
  keychain::testing::TestKeyring keyring;
  TempDir home;
  FakeAccountService fake(home.path() / "fake");
  ASSERT_FALSE(fake.url().empty()) << "the fake account service did not start";
  PageHarness::Options options;
  options.home = home.path();
  options.account_service = fake.url();

  std::string refresh, device_token, device_id;
  {
    PageHarness page(options);
    ASSERT_TRUE(sign_in_asked(page));
    auto issued = fake.next("issued", 60s);
    ASSERT_TRUE(issued) << page.output();
    refresh = (*issued)["refreshToken"].get<std::string>();
    device_token = (*issued)["deviceRefreshToken"].get<std::string>();
    device_id = (*issued)["deviceId"].get<std::string>();
    ASSERT_TRUE(page.wait_for("location.pathname === '/live'", 60s)) << page.output();
    // The account check's link: the fake accepts the hello the device key signed.
    auto hello = fake.next("hello", 60s);
    ASSERT_TRUE(hello) << page.output();
    EXPECT_EQ((*hello)["deviceId"], device_id);
    auto stored = page.run("return [localStorage.getItem('brisvander.session'), localStorage.getItem('brisvander.deviceEnrollment')];");
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(Json::parse((*stored)[0].get<std::string>())["refreshToken"], "");
    auto enrollment = Json::parse((*stored)[1].get<std::string>());
    EXPECT_EQ(enrollment, (Json{{"deviceId", device_id}, {"workspaceId", "ws-1"}}));
    ASSERT_TRUE(stored_on_disk(home.path() / "data", device_id)) << "the page's storage never reached the data folder";
  }
  const fs::path data = home.path() / "data" / "app.brisvander.desktop";
  EXPECT_FALSE(folder_holds(data, refresh));
  EXPECT_FALSE(folder_holds(data, device_token));
  EXPECT_FALSE(folder_holds(home.path() / "cache", refresh));

  PageHarness again(options);
  ASSERT_TRUE(again.started()) << again.output();
  ASSERT_TRUE(again.wait_for("document.documentElement.hasAttribute('data-app-up') && location.pathname === '/live'", 60s))
      << again.output();
  auto hello = fake.next("hello", 60s);
  ASSERT_TRUE(hello) << again.output();
  EXPECT_EQ((*hello)["deviceId"], device_id);
  EXPECT_TRUE(fake.refused().empty()) << fake.refused().front().dump();
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop::testing
#endif

// The real program, with a crash recorded in its data folder before it
// starts (written as the program's panic hook writes it): once signed in,
// the page takes the crash reports from the back end and sends each on to
// the account service as an error report. The fake account service gets it
// with the source place only, never the panic's message; the account on
// this computer accepts it and keeps nothing of it. Either way the report
// is taken: the back end has none left.
#include <gtest/gtest.h>
// Only where the build wired the page harness (the test build of the program exists).
#if defined(BV_PAGE_HARNESS_AGENT) && defined(BV_PYTHON)

#include <chrono>
#include <filesystem>
#include <string>

#include "desktop/crash_reports.hpp"
#include "fake_account_service.hpp"
#include "page_harness.hpp"
#include "program_pages.hpp"
#include "records/json.hpp"
#include "temp_dir.hpp"
#include "test_keyring.hpp"

namespace bv::desktop::testing {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using records::Json;

constexpr const char* kSecret = "the words the user typed";

// One panic recorded in the data folder as the program's hook records it.
void record_crash(const fs::path& data) {
  fs::create_directories(data);
  write_crash_record(crash_files(data / "crash.log", data / "crash-pending"),
                     PanicInfo{"live-bridge", std::string("no answer for ") + kSecret,
                               "/build/src/apps/desktop/live/src/transcript_bridge.cpp", 412},
                     1765872000);
}

// The error report the page sends for it.
const Json kReport = {{"kind", "crash"},
                      {"file", "apps/desktop/live/src/transcript_bridge.cpp"},
                      {"line", 412},
                      {"os", "linux"},
                      {"arch", "x86_64"}};

TEST(SignedInShellProgram, ACrashRecordedInTheDataFolderReachesTheAccountServiceAsAnErrorReport) {
  keychain::testing::TestKeyring keyring;
  TempDir home;
  FakeAccountService fake(home.path() / "fake");
  ASSERT_FALSE(fake.url().empty()) << "the fake account service did not start";
  const fs::path data = home.path() / "data" / "app.brisvander.desktop";
  record_crash(data);

  PageHarness::Options options;
  options.home = home.path();
  options.account_service = fake.url();
  PageHarness page(options);
  ASSERT_TRUE(sign_in_asked(page));

  // The fake approves the sign-in at once; the signed-in page then reports.
  auto sent = fake.next("error-report", 90s);
  ASSERT_TRUE(sent) << page_text(page) << page.output();
  EXPECT_EQ((*sent)["workspaceId"], "ws-1");
  EXPECT_EQ((*sent)["report"], kReport);
  EXPECT_EQ(sent->dump().find(kSecret), std::string::npos) << sent->dump();
  // Taken: the back end has no report left.
  EXPECT_EQ(call(page, "desktop_take_crash_reports"), Json::array());
  EXPECT_FALSE(fs::exists(data / "crash-pending.reports"));
}

TEST(SignedInShellProgram, TheAccountOnThisComputerAcceptsACrashReportAndKeepsNothingOfIt) {
  keychain::testing::TestKeyring keyring;
  TempDir home;
  const fs::path data = home.path() / "data" / "app.brisvander.desktop";
  record_crash(data);

  PageHarness::Options options;
  options.home = home.path();
  PageHarness page(options);
  ASSERT_TRUE(page.started()) << page.output();
  ASSERT_TRUE(page.wait_for("document.documentElement.hasAttribute('data-app-up') && location.pathname === '/signin'", 60s))
      << page.output();
  // Every answer to an error report is noted, as the page gets it.
  ASSERT_TRUE(page.run("window.__reports = []; const real = window.fetch;"
                       "window.fetch = async (input, init) => {"
                       "  const answer = await real(input, init);"
                       "  const url = String(input && input.url ? input.url : input);"
                       "  if (url.includes('/telemetry/errors')) window.__reports.push({status: answer.status, body: init && init.body});"
                       "  return answer; };"
                       "return true;")
                  .value_or(Json()) == true);
  ASSERT_TRUE(signed_in(page));
  ASSERT_TRUE(page.wait_for("window.__reports.length > 0", 60s)) << page_text(page) << page.output();
  auto reports = page.run("return window.__reports;");
  ASSERT_TRUE(reports) << reports.error();
  ASSERT_EQ(reports->size(), 1u) << reports->dump();
  EXPECT_EQ((*reports)[0]["status"], 202) << reports->dump();
  const Json body = Json::parse((*reports)[0].value("body", std::string()), nullptr, false);
  EXPECT_EQ(body["report"], kReport) << reports->dump();

  EXPECT_EQ(call(page, "desktop_take_crash_reports"), Json::array());
  // The account's store holds nothing of the report.
  page.stop();
  const fs::path store = data / "built-in-account";
  ASSERT_TRUE(fs::exists(store));
  EXPECT_FALSE(folder_holds(store, "transcript_bridge.cpp"));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop::testing
#endif

// The update commands through the command table: this platform's answers
// and files, the missing updater, the restart after an install, and the
// check, download and ready answers of a platform that installs, against
// the local TLS server's signed feed.
#include <gtest/gtest.h>

#include <atomic>

#include "command_calls.hpp"
#include "command_families.hpp"
#include "desktop/updater.hpp"
#include "updates/update_feed.hpp"

namespace bv::desktop {
namespace {
namespace BV_UNITY_ID {

namespace fs = std::filesystem;
using testing::CommandCalls;
using testing::config_with;
using testing::error_of;
using testing::keys;
using testing::read_text;
using testing::write_text;

class UpdateCommands : public testing::UpdateServer {
 protected:
  // Registers the updater of the platform, unless none is wanted.
  void use(const std::string& platform) {
    updater_ = make(platform);
    ASSERT_TRUE(updater_);
    state_.manage(updater_);
  }
  std::string call(std::string command, std::string args = "{}") { return calls_.call(app_, std::move(command), std::move(args)); }

  webview_shell::StateRegistry state_;
  webview_shell::TaskRuntime runtime_;
  dispatch::AppHandle app_{state_, runtime_};
  CommandCalls calls_;
  std::shared_ptr<Updater> updater_;
};

TEST_F(UpdateCommands, ThisPlatformAnswersWithoutARequest) {
  use("linux");
  const fs::path id = data_ / "update-id";
  EXPECT_EQ(call("update_check"), R"({"status":"unsupported","version":null,"notes":null})");
  ASSERT_TRUE(fs::exists(id));
  const std::string first = read_text(id);
  EXPECT_EQ(call("update_check"), R"({"status":"unsupported","version":null,"notes":null})");
  EXPECT_EQ(read_text(id), first);
  EXPECT_EQ(call("update_download"), error_of("no_update"));
  EXPECT_EQ(call("update_install"), error_of("nothing_staged"));
  live_ = true;
  EXPECT_EQ(call("update_install"), error_of("live_session_running"));
  EXPECT_EQ(call("update_ready"), "null");
  EXPECT_TRUE(requests().empty());
}

TEST_F(UpdateCommands, AnUpdateIdThatCannotBeMadeStopsTheCheck) {
  use("windows");
  offer("1.2.0");
  // A folder where the id file should be: it can be neither read nor made.
  fs::create_directories(data_ / "update-id");
  const std::string answer = call("update_check");
  EXPECT_TRUE(answer.starts_with("error \"")) << answer;
  EXPECT_TRUE(requests().empty());
}

TEST_F(UpdateCommands, PreferenceDefaultsToOnAndFollowsTheLastSet) {
  use("linux");
  const fs::path prefs = data_ / "update-prefs.json";
  EXPECT_EQ(call("update_prefs_get"), "true");
  write_text(prefs, "{\"auto_install\": fals");
  EXPECT_EQ(call("update_prefs_get"), "true");
  EXPECT_EQ(call("update_prefs_set", R"({"autoInstall":false})"), "null");
  EXPECT_EQ(call("update_prefs_get"), "false");
  EXPECT_EQ(nlohmann::json::parse(read_text(prefs)), nlohmann::json::parse(R"({"auto_install":false})"));
  EXPECT_EQ(call("update_prefs_set", R"({"autoInstall":"no"})"),
            error_of("invalid args `autoInstall` for command `update_prefs_set`: invalid type: string \"no\", "
                     "expected a boolean"));
  EXPECT_EQ(call("update_prefs_set", "{}"),
            error_of("invalid args `autoInstall` for command `update_prefs_set`: command update_prefs_set missing "
                     "required key autoInstall"));
  EXPECT_EQ(call("update_prefs_get"), "false");
}

TEST_F(UpdateCommands, WithoutAnUpdaterEachCommandNamesTheMissingObject) {
  for (const char* command : {"update_check", "update_download", "update_install", "update_ready", "update_prefs_get"})
    EXPECT_EQ(call(command),
              error_of(dispatch::missing_state_text("updater", command, webview_shell::type_name<Updater>())));
  // The shared object comes before the argument.
  EXPECT_EQ(call("update_prefs_set", "{}"),
            error_of(dispatch::missing_state_text("updater", "update_prefs_set", webview_shell::type_name<Updater>())));
}

TEST_F(UpdateCommands, APlatformThatInstallsChecksDownloadsAndIsReady) {
  use("windows");
  offer("1.2.0");
  EXPECT_EQ(call("update_check"), R"({"status":"available","version":"1.2.0","notes":"notes of 1.2.0"})");
  EXPECT_EQ(call("update_ready"), "null");
  EXPECT_EQ(call("update_download"), R"({"status":"ready","version":"1.2.0","notes":null})");
  EXPECT_EQ(call("update_ready"), R"("1.2.0")");
  live_ = true;
  EXPECT_EQ(call("update_ready"), "null");
  EXPECT_EQ(call("update_install"), error_of("live_session_running"));
  live_ = false;
  // A verified staging with no install step for this build.
  EXPECT_EQ(call("update_install"), error_of("unsupported"));
}

TEST(UpdateInstallAnswer, OnlyInstalledStartsTheRestart) {
  int restarts = 0;
  const auto restart = [&] { ++restarts; };
  auto installed = detail::update_install_answer("installed", restart);
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(records::to_json(*installed), R"({"result":"installed"})");
  EXPECT_EQ(restarts, 1);
  for (const char* outcome : {"nothing_staged", "live_session_running", "verify_failed", "unsupported", "Installed"}) {
    auto other = detail::update_install_answer(outcome, restart);
    ASSERT_FALSE(other.has_value()) << outcome;
    EXPECT_EQ(other.error(), outcome);
  }
  EXPECT_EQ(restarts, 1);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop

// The account-service setting: which addresses are taken, under which rules,
// what a data folder's file gives, and what the pages are told.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <string>
#include <unistd.h>

#include "page_calls.hpp"
#include "account/address.hpp"
#include "account/commands.hpp"

namespace bv::account {
namespace {
namespace BV_UNITY_ID {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "bv-account-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(ServiceAddressText, AcceptedAndRefusedUnderEachRule) {
  struct Case {
    std::string_view text;
    bool release_ok, test_ok;
    std::string_view base;
  };
  const Case cases[] = {
      {"built-in", true, true, ""},
      {"https://accounts.example.com", true, true, "https://accounts.example.com"},
      {"HTTPS://Accounts.Example.com:8443/api/", true, true, "https://accounts.example.com:8443/api"},
      {"http://127.0.0.1:4010", false, true, "http://127.0.0.1:4010"},
      {"http://127.0.0.1", false, false, ""},
      {"http://localhost:4010", false, false, ""},
      {"http://accounts.example.com", false, false, ""},
      {"ws://127.0.0.1:4010", false, false, ""},
      {"file:///etc/passwd", false, false, ""},
      {"accounts.example.com", false, false, ""},
      {"https://user:pw@accounts.example.com", false, false, ""},
      {"https://accounts.example.com?x=1", false, false, ""},
      {"https://accounts.example.com/a#b", false, false, ""},
      {"https://accounts.example.com/a/../b", false, false, ""},
      {"https://accounts.example.com:0", false, false, ""},
      {"https://accounts.example.com:70000", false, false, ""},
      {"https://[::1]:443", false, false, ""},
      {"https://", false, false, ""},
      {"Built-In", false, false, ""},
      {"", false, false, ""},
  };
  for (const auto& c : cases) {
    auto release = parse_service_address(c.text, AddressRules{});
    auto test = parse_service_address(c.text, AddressRules{true});
    EXPECT_EQ(release.has_value(), c.release_ok) << c.text;
    EXPECT_EQ(test.has_value(), c.test_ok) << c.text;
    if (test && !c.base.empty()) {
      EXPECT_FALSE(test->built_in) << c.text;
      EXPECT_EQ(test->base, c.base) << c.text;
    }
  }
  EXPECT_FALSE(parse_service_address(std::string(600, 'a'), AddressRules{}).has_value());
  auto refused = parse_service_address("http://accounts.example.com", AddressRules{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "a remote account service must be an https address");
}

TEST(ServiceAddressText, PageBaseAndSocketOrigin) {
  ServiceAddress built_in;
  EXPECT_EQ(page_base(built_in), "app://localhost/__account");
  EXPECT_EQ(socket_origin(built_in), "");
  auto remote = parse_service_address("https://accounts.example.com:8443/api", AddressRules{});
  ASSERT_TRUE(remote);
  EXPECT_EQ(page_base(*remote), "https://accounts.example.com:8443/api");
  EXPECT_EQ(remote->origin, "https://accounts.example.com:8443");
  EXPECT_EQ(socket_origin(*remote), "wss://accounts.example.com:8443");
  auto loopback = parse_service_address("http://127.0.0.1:4010", AddressRules{true});
  ASSERT_TRUE(loopback);
  EXPECT_EQ(socket_origin(*loopback), "ws://127.0.0.1:4010");
}

TEST(ServiceAddressSetting, DataFolderFileGivesTheAddressOrTheBuiltInService) {
  struct Case {
    const char* file;  // null: no file
    bool built_in;
    std::string_view base;
  };
  const Case cases[] = {
      {nullptr, true, ""},
      {R"({"address":"built-in"})", true, ""},
      {R"({"address":"https://accounts.example.com/"})", false, "https://accounts.example.com"},
      {R"({"address":"http://accounts.example.com"})", true, ""},
      {R"({"address":"http://127.0.0.1:4010"})", true, ""},  // a release program's rules
      {R"({"address":42})", true, ""},
      {R"(["https://accounts.example.com"])", true, ""},
      {"not json", true, ""},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.file) std::ofstream(dir.path / kSettingsFileName) << c.file;
    auto address = read_service_address(dir.path, AddressRules{});
    EXPECT_EQ(address.built_in, c.built_in) << (c.file ? c.file : "(none)");
    if (!c.built_in) {
      EXPECT_EQ(address.base, c.base);
    }
  }
  TempDir big;
  std::ofstream(big.path / kSettingsFileName) << R"({"address":"https://a.example.com","pad":")"
                                              << std::string(20000, 'x') << "\"}";
  EXPECT_TRUE(read_service_address(big.path, AddressRules{}).built_in);
}

TEST(ServiceAddressSetting, ReleaseRulesRefuseLoopbackUntilATestProgramAsks) {
  // This test program does not link the test-build object.
  EXPECT_FALSE(program_address_rules().loopback_http);
}

std::string call(const dispatch::CommandTable& table, dispatch::AppHandle app, std::string command) {
  return dispatch::testing::call_command(table, app, std::move(command));
}

TEST(ServiceAddressCommand, AnswersTheBaseThePagesUse) {
  std::vector<dispatch::Command> commands;
  add_commands(commands);
  dispatch::CommandTable table(std::move(commands));
  webview_shell::StateRegistry state;
  webview_shell::TaskRuntime runtime;
  dispatch::AppHandle app(state, runtime);
  EXPECT_EQ(call(table, app, "account_service_address").substr(0, 6), "error ");
  auto setting = std::make_shared<ServiceSetting>();
  state.manage(setting);
  EXPECT_EQ(call(table, app, "account_service_address"), R"("app://localhost/__account")");
  setting->address = *parse_service_address("https://accounts.example.com/v1", AddressRules{});
  EXPECT_EQ(call(table, app, "account_service_address"), R"("https://accounts.example.com/v1")");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::account

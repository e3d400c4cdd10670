// The real program, signed in against the built-in account service on the
// test keyring, on a fresh data folder where launch at login was never
// chosen: Settings → This computer offers the switch, and turned on it
// writes the desktop's autostart entry, which starts this very program with
// the one argument that keeps it in the tray; turned off, the entry is gone.
#include <gtest/gtest.h>
// Only where the build wired the page harness (the test build of the program exists).
#if defined(BV_PAGE_HARNESS_AGENT) && defined(BV_PYTHON)

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "page_harness.hpp"
#include "program_pages.hpp"
#include "records/json.hpp"
#include "temp_dir.hpp"
#include "test-support/poll.hpp"
#include "test_keyring.hpp"

namespace bv::desktop::testing {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using records::Json;

// The keys of an entry's [Desktop Entry] group.
std::map<std::string, std::string> entry_keys(const std::string& text) {
  std::map<std::string, std::string> keys;
  std::istringstream lines(text);
  std::string line;
  bool in_group = false;
  while (std::getline(lines, line)) {
    if (line.starts_with('[')) {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    const auto equals = line.find('=');
    if (in_group && equals != std::string::npos) keys[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return keys;
}

// An Exec value split into its arguments as a desktop reads it: the
// string's escapes first, then the quoting of the arguments; none where it
// is malformed.
std::optional<std::vector<std::string>> exec_arguments(const std::string& value) {
  std::string unescaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      ++i;
      unescaped.push_back(value[i] == 's' ? ' ' : value[i]);
    } else {
      unescaped.push_back(value[i]);
    }
  }
  std::vector<std::string> args;
  std::string current;
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < unescaped.size(); ++i) {
    const char c = unescaped[i];
    if (quoted) {
      if (c == '"') quoted = false;
      else if (c == '\\' && i + 1 < unescaped.size()) current.push_back(unescaped[++i]);
      else current.push_back(c);
    } else if (c == '"') {
      quoted = any = true;
    } else if (c == ' ') {
      if (any) args.push_back(std::exchange(current, {}));
      any = false;
    } else {
      current.push_back(c);
      any = true;
    }
  }
  if (quoted) return std::nullopt;
  if (any) args.push_back(current);
  return args;
}

TEST(LaunchAtLoginProgram, TurnedOnFromSettingsItWritesAnEntryThatStartsTheProgramHidden) {
  keychain::testing::TestKeyring keyring;
  TempDir home;
  PageHarness::Options options;
  options.home = home.path();
  PageHarness page(options);
  ASSERT_TRUE(signed_in(page));
  const fs::path entry = home.path() / "config" / "autostart" / "app.brisvander.desktop";
  ASSERT_FALSE(fs::exists(entry));

  ASSERT_TRUE(page.run("window.history.pushState(null, '', '/settings/computer');"
                       "window.dispatchEvent(new PopStateEvent('popstate')); return true;"));
  const std::string box = "document.querySelector('input[type=checkbox][name=autostart]')";
  ASSERT_TRUE(page.wait_for("location.pathname === '/settings/computer' && !!" + box, 60s)) << page_text(page);
  EXPECT_EQ(page.run("return " + box + ".checked;").value_or(Json()), false);
  ASSERT_TRUE(page.run(box + ".click(); return true;"));
  ASSERT_TRUE(page.wait_for(box + ".checked === true", 30s)) << page_text(page);
  ASSERT_TRUE(bv::testing::poll_until([&] { return fs::exists(entry); }, std::chrono::steady_clock::now() + 30s));

  // An application entry the desktop starts at login, naming this program
  // (where it is) with --hidden alone.
  const auto keys = entry_keys(read_text(entry));
  EXPECT_EQ(keys.count("Type") ? keys.at("Type") : "", "Application");
  EXPECT_FALSE(keys.count("Hidden") && keys.at("Hidden") == "true");
  EXPECT_FALSE(keys.count("X-GNOME-Autostart-enabled") && keys.at("X-GNOME-Autostart-enabled") == "false");
  ASSERT_TRUE(keys.count("Exec")) << read_text(entry);
  const auto args = exec_arguments(keys.at("Exec"));
  ASSERT_TRUE(args) << keys.at("Exec");
  ASSERT_EQ(args->size(), 2u) << keys.at("Exec");
  std::error_code ec;
  EXPECT_TRUE(fs::equivalent((*args)[0], fs::read_symlink("/proc/" + std::to_string(page.pid()) + "/exe"), ec))
      << (*args)[0];
  EXPECT_EQ(::access((*args)[0].c_str(), X_OK), 0) << (*args)[0];
  EXPECT_EQ((*args)[1], "--hidden");
  struct stat st {};
  ASSERT_EQ(::stat(entry.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The choice is made, so the offer elsewhere is over.
  EXPECT_EQ(call(page, "autostart_state"), (Json{{"enabled", true}, {"offered", true}}));

  // Turned off, the entry goes.
  ASSERT_TRUE(page.run(box + ".click(); return true;"));
  ASSERT_TRUE(page.wait_for(box + ".checked === false", 30s)) << page_text(page);
  EXPECT_TRUE(bv::testing::poll_until([&] { return !fs::exists(entry); }, std::chrono::steady_clock::now() + 30s));
  page.stop();
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop::testing

#endif

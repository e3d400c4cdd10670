// The test keyring's daemon and the tools it runs are started with an
// environment of their own (a home, a bus): they still write their temporary
// files inside the test's temporary folder, which the test's runner checks
// and removes, never in /tmp.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/testing/scoped_env.hpp"
#include "test-support/temp_dir.hpp"
#include "test_keyring.hpp"

namespace bv::keychain {
namespace {
namespace BV_UNITY_ID {

namespace fs = std::filesystem;

// The environment of this process's child whose name begins so, if any.
std::vector<std::string> child_environment(const std::string& name) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int parent = 0;
    char state = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2 || parent != ::getpid()) continue;
    if (!line.substr(open + 1, close - open - 1).starts_with(name)) continue;
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    std::vector<std::string> out;
    for (std::string e; std::getline(environ, e, '\0');) out.push_back(e);
    return out;
  }
  return {};
}

TEST(TestKeyring, ItsDaemonAndToolsKeepTheTestsTemporaryFolder) {
  const bv::testing::TempDir mine("bv-keyring-tmp");
  const std::string m = mine.path().string();
  const bv::testing::ScopedEnv tmpdir("TMPDIR", m.c_str()), test_tmpdir("TEST_TMPDIR", m.c_str());
  testing::TestKeyring keyring;
  const std::vector<std::string> daemon = child_environment("gnome-keyring");
  ASSERT_FALSE(daemon.empty()) << "no keyring daemon of this test found";
  for (const char* name : {"TMPDIR=", "TEST_TMPDIR="})
    EXPECT_NE(std::find(daemon.begin(), daemon.end(), name + m), daemon.end()) << name;

  // A stand-in for the tool that says where its temporary files would go.
  const fs::path bin = mine.path() / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "secret-tool") << "#!/bin/sh\nprintf '%s|%s' \"$TMPDIR\" \"$TEST_TMPDIR\"\n";
  fs::permissions(bin / "secret-tool", fs::perms::owner_all);
  const std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  const bv::testing::ScopedEnv on_path("PATH", path.c_str());
  EXPECT_EQ(keyring.secret_tool({}), m + "|" + m);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::keychain

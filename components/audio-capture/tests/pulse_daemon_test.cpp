// The tests' private sound server can never keep a test run from ending:
// it holds none of the test program's descriptors (the runner reads the
// program's output until every holder has closed it) and it dies with a
// test program that is killed mid-run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "pulse_daemon.hpp"
#include "test-support/helper_process.hpp"

namespace bv::audio_capture::testing {
namespace {
namespace BV_UNITY_ID {

TEST(PrivateDaemon, HoldsNoneOfTheTestProgramsDescriptors) {
  // A pipe this program holds without close-on-exec, as a test runner's
  // output or a forgotten descriptor would be.
  int stray[2];
  ASSERT_EQ(::pipe(stray), 0);
  PulseDaemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  const std::set<std::string> ours = bv::testing::descriptor_targets("self");
  ASSERT_TRUE(ours.contains(std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(stray[1])).string()));
  for (const std::string& held : bv::testing::descriptor_targets(std::to_string(daemon.pid()))) {
    if (held == "/dev/null") continue;
    EXPECT_FALSE(ours.contains(held)) << held;
  }
  ::close(stray[0]);
  ::close(stray[1]);
}

TEST(PrivateDaemon, DISABLED_StartsAndDies) {
  PulseDaemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  bv::testing::report_helper_and_die(daemon.pid());
}

TEST(PrivateDaemon, EndsWithATestProgramKilledMidRun) {
  EXPECT_TRUE(bv::testing::helper_dies_with_its_test("PrivateDaemon.DISABLED_StartsAndDies"));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::audio_capture::testing

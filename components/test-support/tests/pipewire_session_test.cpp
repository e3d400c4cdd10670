// The private PipeWire session: it serves the PulseAudio protocol on its own
// socket with the test devices as defaults, offers only the dummy output
// before its devices are added, and leaves nothing behind: no process, no
// folder, none of the test program's descriptors held, also when the test
// program is killed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "test-support/helper_process.hpp"
#include "test-support/sound_servers.hpp"

namespace bv::testing {
namespace {
namespace BV_UNITY_ID {

TEST(PipeWireSession, ServesThePulseProtocolWithTheTestDevicesAsDefaults) {
  PipeWireSession pw;
  ASSERT_TRUE(pw.start()) << pw.log();
  const auto info = pw.pactl("info");
  ASSERT_TRUE(info.ok) << pw.log();
  EXPECT_NE(info.out.find("on PipeWire"), std::string::npos) << info.out;
  EXPECT_EQ(pw.pactl("get-default-sink").out, std::string(PipeWireSession::kSink) + "\n");
  EXPECT_EQ(pw.pactl("get-default-source").out, std::string(PipeWireSession::kPipeSource) + "\n");
  const auto sources = pw.pactl("list short sources").out;
  EXPECT_NE(sources.find(std::string(PipeWireSession::kSink) + ".monitor"), std::string::npos) << sources;
  // The dummy output goes once a real sink is there.
  EXPECT_EQ(pw.pactl("list short sinks").out.find("auto_null"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(pw.pipewire_socket()));
}

TEST(PipeWireSession, OffersOnlyTheDummyOutputUntilItsDevicesAreAdded) {
  PipeWireSession pw;
  ASSERT_TRUE(pw.start(false)) << pw.log();
  EXPECT_EQ(pw.pactl("get-default-sink").out, "auto_null\n");
  EXPECT_EQ(pw.pactl("get-default-source").out, "auto_null.monitor\n");
  ASSERT_TRUE(pw.add_devices()) << pw.log();
  EXPECT_EQ(pw.pactl("get-default-source").out, std::string(PipeWireSession::kPipeSource) + "\n");
}

TEST(PipeWireSession, ARestartServesOnTheSameSocketAndLeavesNothingBehind) {
  std::filesystem::path dir;
  std::vector<pid_t> first;
  {
    PipeWireSession pw;
    dir = pw.dir();
    ASSERT_TRUE(pw.start()) << pw.log();
    first = pw.pids();
    pw.stop();
    for (pid_t pid : first) EXPECT_TRUE(process_gone(pid)) << pid;
    EXPECT_FALSE(pw.pactl("info").ok);
    ASSERT_TRUE(pw.start(false)) << pw.log();
    EXPECT_TRUE(pw.pactl("info").ok);
    for (pid_t pid : pw.pids()) EXPECT_GT(pid, 0);
    first = pw.pids();
  }
  for (pid_t pid : first) EXPECT_TRUE(process_gone(pid)) << pid;
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(PipeWireSession, HoldsNoneOfTheTestProgramsDescriptors) {
  int stray[2];
  ASSERT_EQ(::pipe(stray), 0);
  PipeWireSession pw;
  ASSERT_TRUE(pw.start(false)) << pw.log();
  const std::set<std::string> ours = descriptor_targets("self");
  for (pid_t pid : pw.pids()) {
    for (const std::string& held : descriptor_targets(std::to_string(pid))) {
      if (held == "/dev/null") continue;
      EXPECT_FALSE(ours.contains(held)) << pid << " holds " << held;
    }
  }
  ::close(stray[0]);
  ::close(stray[1]);
}

TEST(PipeWireSession, DISABLED_StartsAndDies) {
  PipeWireSession pw;
  ASSERT_TRUE(pw.start(false)) << pw.log();
  report_helper_and_die(pw.pids().back());
}

TEST(PipeWireSession, EndsWithATestProgramKilledMidRun) {
  EXPECT_TRUE(helper_dies_with_its_test("PipeWireSession.DISABLED_StartsAndDies"));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::testing

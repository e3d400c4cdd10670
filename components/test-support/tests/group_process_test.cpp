// The helper servers a test starts hold nothing of the test program but their
// standard streams, and a server whose test program ended before the server
// could tie itself to it ends instead of serving as an orphan.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test-support/group_process.hpp"

namespace bv::testing {
namespace {
namespace BV_UNITY_ID {

TEST(GroupProcess, AServerHoldsOnlyItsStandardStreams) {
  // A descriptor of this program that a careless start would pass on.
  const int open_here = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(open_here, 0);
  const int stray = ::fcntl(open_here, F_DUPFD, 200);
  ::close(open_here);
  ASSERT_GE(stray, 200);
  // ls's own listing of the folder is its descriptor 3.
  const GroupProcess server({"/bin/sh", "-c", "echo $(ls /proc/self/fd)"}, 1);
  ::close(stray);
  EXPECT_EQ(server.lines(), std::vector<std::string>{"0 1 2 3"});
}

TEST(ParentDeath, AServerServesOnlyWhileTheTestProgramThatStartedItLives) {
  // Serves once the parent it waits for has changed (never, when the
  // argument names no process) and the shared helper let it go on.
  const std::string serve =
      "import os, sys, time\n"
      "first = int(sys.argv[1])\n"
      "end = time.monotonic() + 60\n"
      "while os.getppid() == first and time.monotonic() < end:\n"
      "    time.sleep(0.01)\n"
      "from parent_death import end_with_parent\n"
      "end_with_parent()\n"
      "print('serving', flush=True)\n";
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"started by the test program", {"/usr/bin/python3", "-c", serve, "0"}, {"serving"}},
      // The shell that starts it ends at once: its parent is gone before it
      // asks for the parent-death signal, as when the test program is killed
      // during the server's start-up.
      {"its parent ended during its start",
       {"/bin/sh", "-c", "/usr/bin/python3 -c \"$0\" $$ &", serve},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GroupProcess server(c.argv, 1);
    EXPECT_EQ(server.lines(), c.lines);
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::testing

// Reading a file whose read fails after it opened, as a /proc file of a
// process that ended meanwhile does, gives what was read instead of throwing
// out of the caller.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "test-support/temp_dir.hpp"

namespace bv::testing {
namespace {
namespace BV_UNITY_ID {

TEST(ReadText, AProcFileOfAProcessThatEndedAfterItsOpenReadsEmpty) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::string status = "/proc/" + std::to_string(child) + "/status";
  const int fd = ::open(status.c_str(), O_RDONLY | O_CLOEXEC);
  ::kill(child, SIGKILL);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  ASSERT_GE(fd, 0);
  // Opening the held descriptor again reaches the ended process's file: the
  // open succeeds and every read fails with ESRCH.
  std::string text = "unset";
  EXPECT_NO_THROW(text = read_text("/proc/self/fd/" + std::to_string(fd)));
  EXPECT_EQ(text, "");
  ::close(fd);
}

TEST(ReadText, AFolderOrAMissingFileReadsEmptyAndAFileWhole) {
  TempDir dir;
  write_text(dir / "file", std::string(100000, 'x') + "end");
  std::string text = "unset";
  EXPECT_NO_THROW(text = read_text(dir.path()));
  EXPECT_EQ(text, "");
  EXPECT_EQ(read_text(dir / "missing"), "");
  EXPECT_EQ(read_text(dir / "file"), std::string(100000, 'x') + "end");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::testing

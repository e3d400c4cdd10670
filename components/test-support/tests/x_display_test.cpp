// Virtual X displays of the tests' own never take each other's number, also
// when one is started from another network namespace (a test that went
// offline), where the other's abstract socket cannot be seen.
#include "test-support/x_display.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace bv::testing {
namespace {
namespace BV_UNITY_ID {

// Whether a client reaches the display through its socket file, as one in
// another network namespace must.
bool socket_file_answers(int number) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", x_socket_path(number).c_str());
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

int number_of(const OwnXDisplay& display) { return std::stoi(display.name().substr(1)); }

TEST(XDisplay, ADisplayStartedFromAnotherNetworkTakesAnotherNumberAndLeavesTheFirstServing) {
  OwnXDisplay first(320, 240);
  ASSERT_TRUE(first.ready());
  const int mine = number_of(first);
  EXPECT_TRUE(socket_file_answers(mine));

  int other = -1;
  bool answered_there = false;
  std::thread offline([&] {
    // A network namespace is a thread's own: only this thread leaves.
    if (::unshare(CLONE_NEWNET) != 0) return;
    {
      OwnXDisplay second(320, 240);
      if (second.ready()) other = number_of(second);
    }
    // A client out here reaches the first display by its socket file alone.
    answered_there = socket_file_answers(mine);
  });
  offline.join();
  ASSERT_NE(other, -1) << "this test needs network namespaces and Xvfb";
  EXPECT_NE(other, mine);
  EXPECT_TRUE(answered_there) << "the display's socket file went with the other server";
  EXPECT_TRUE(socket_file_answers(mine));
}

TEST(XDisplay, AClaimSkipsANumberInUseAndRetakesOneWhoseClaimerIsGone) {
  OwnXDisplay serving(320, 240);
  ASSERT_TRUE(serving.ready());
  auto claim = XDisplayClaim::claim(number_of(serving));
  ASSERT_TRUE(claim.has_value());
  EXPECT_NE(claim->number(), number_of(serving));

  // Far above the numbers the tests take, so that nothing else races for it.
  auto high = XDisplayClaim::claim(950);
  ASSERT_TRUE(high.has_value());
  const int n = high->number();
  high.reset();
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  std::ofstream(x_lock_path(n)) << gone << "\n";
  auto retaken = XDisplayClaim::claim(n);
  ASSERT_TRUE(retaken.has_value());
  EXPECT_EQ(retaken->number(), n);
  std::ifstream lock(x_lock_path(n));
  long holder = 0;
  lock >> holder;
  EXPECT_EQ(holder, ::getpid());
  retaken.reset();
  struct stat st{};
  EXPECT_NE(::stat(x_lock_path(n).c_str(), &st), 0) << "a claim let go leaves no lock behind";
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::testing

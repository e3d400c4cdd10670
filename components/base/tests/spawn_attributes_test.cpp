// A program started with SpawnAttributes ends at a signal that the thread
// starting it blocks, or that this process ignores: it begins with the
// signals of a fresh process.
#include "base/spawn_attributes.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

extern char** environ;

namespace bv {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;

// How the program ended once it did, or none by the deadline (then it is
// killed and reaped).
std::optional<int> end_of(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(5ms);
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::nullopt;
}

// This process ignores the signal while it lives.
class Ignored {
 public:
  explicit Ignored(int signal) : signal_(signal) {
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(signal_, &ignore, &before_);
  }
  ~Ignored() { ::sigaction(signal_, &before_, nullptr); }

 private:
  int signal_;
  struct sigaction before_{};
};

TEST(SpawnAttributes, AStartedProgramEndsAtSignalsItsStarterBlocksOrIgnores) {
  struct Case {
    const char* name;
    int signal;
    bool ignored_here;
    bool own_group;
  };
  const Case cases[] = {
      {"terminate blocked", SIGTERM, false, false},
      {"hang-up blocked", SIGHUP, false, true},
      {"interrupt blocked and ignored", SIGINT, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Ignored> ignored;
    if (c.ignored_here) ignored.emplace(c.signal);
    pid_t pid = -1;
    int rc = -1;
    // A thread of its own blocks the signal, as the desktop program's threads do.
    std::thread([&] {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, c.signal);
      ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
      const SpawnAttributes attr(c.own_group);
      char program[] = "/bin/sleep";
      char seconds[] = "600";
      char* argv[] = {program, seconds, nullptr};
      rc = ::posix_spawn(&pid, program, nullptr, attr.get(), argv, environ);
    }).join();
    ASSERT_EQ(rc, 0);
    if (c.own_group) {
      EXPECT_EQ(::getpgid(pid), pid);
    }
    ASSERT_EQ(::kill(pid, c.signal), 0);
    const auto status = end_of(pid, 60s);
    ASSERT_TRUE(status) << "the program outlived the signal";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal) << *status;
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv

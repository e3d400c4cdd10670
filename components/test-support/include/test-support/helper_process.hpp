#pragma once
// Whether a helper server that a test starts dies with its test program: the
// program runs one of its own disabled tests in a child, which starts the
// helper, prints "helper-pid N" and kills itself with SIGKILL, so no
// destructor or exit handler runs (what it made in its temporary folder goes
// with the parent's ChildTempDir). The helper must be gone soon after.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test-support/temp_dir.hpp"

namespace bv::testing {

// Gone, or a zombie that only its new parent has still to reap.
inline bool process_gone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

// The child's side: call with the helper's pid once it is serving.
[[noreturn]] inline void report_helper_and_die(pid_t helper) {
  std::printf("helper-pid %d\n", static_cast<int>(helper));
  std::fflush(stdout);
  ::kill(::getpid(), SIGKILL);
  std::abort();
}

// Appends what `fd` gives to `out` until its end (every writer closed it) or
// the deadline; true when the end came.
inline bool read_to_end(int fd, std::string& out, std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono_literals;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

inline ::testing::AssertionResult helper_dies_with_its_test(const std::string& child_test) {
  using namespace std::chrono_literals;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return ::testing::AssertionFailure() << "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::string filter = "--gtest_filter=" + child_test;
  char self[] = "/proc/self/exe";
  char also[] = "--gtest_also_run_disabled_tests";
  char* argv[] = {self, filter.data(), also, nullptr};
  const ChildTempDir child_tmp;
  std::vector<std::string> env_text = child_tmp.environment();
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t child = -1;
  const int rc = ::posix_spawn(&child, self, &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return ::testing::AssertionFailure() << "cannot start the test program again";
  }
  // The child's output until it ends (its helper never holds this pipe).
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  read_to_end(fds[0], out, deadline);
  ::close(fds[0]);
  int status = 0;
  if (std::chrono::steady_clock::now() >= deadline) ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  const auto at = out.find("helper-pid ");
  if (at == std::string::npos) return ::testing::AssertionFailure() << "the child named no helper:\n" << out;
  const pid_t helper = std::atoi(out.c_str() + at + 11);
  if (helper <= 0) return ::testing::AssertionFailure() << "the child named no helper:\n" << out;
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL)
    return ::testing::AssertionFailure() << "the child did not die by SIGKILL:\n" << out;
  const auto gone_by = std::chrono::steady_clock::now() + 30s;
  while (!process_gone(helper)) {
    if (std::chrono::steady_clock::now() >= gone_by) {
      ::kill(-helper, SIGKILL);
      ::kill(helper, SIGKILL);
      return ::testing::AssertionFailure() << "helper " << helper << " outlived its test program";
    }
    std::this_thread::sleep_for(20ms);
  }
  return ::testing::AssertionSuccess();
}

}  // namespace bv::testing

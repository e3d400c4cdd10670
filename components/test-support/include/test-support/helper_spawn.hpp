#pragma once
// Starting a helper program for a test (a sound server, an X server, a bus
// service, the program under test) so that it can never keep the test's run
// from ending: it dies with the test program (the kernel's parent-death
// signal, also when the test program crashes or is killed), it gets only the
// descriptors named here (never the test program's own output, which the
// test runner reads until every holder has closed it), and it may lead a
// process group of its own that its owner ends whole.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test-support/poll.hpp"

extern char** environ;

namespace bv::testing {

struct HelperSpawn {
  explicit HelperSpawn(std::vector<std::string> args) : argv(std::move(args)) {}
  HelperSpawn& with_env(std::vector<std::string> e) {
    env = std::move(e);
    return *this;
  }
  HelperSpawn& with_output(int fd) {
    stdout_fd = fd;
    return *this;
  }
  HelperSpawn& with_output_and_errors(int fd) {
    stdout_fd = stderr_fd = fd;
    return *this;
  }
  HelperSpawn& keeping(int fd) {
    keep_fds.push_back(fd);
    return *this;
  }
  HelperSpawn& in_own_group() {
    own_group = true;
    return *this;
  }

  std::vector<std::string> argv;  // argv[0] is looked up on PATH unless it holds a '/'
  // None: this process's environment. Given: that one, with this process's
  // TMPDIR and TEST_TMPDIR where it names none.
  std::optional<std::vector<std::string>> env;
  int stdin_fd = -1;   // -1: /dev/null
  int stdout_fd = -1;  // -1: /dev/null
  int stderr_fd = -1;  // -1: /dev/null
  // Passed on under their own numbers (each must be 3 or more); every other
  // descriptor above 2 is closed in the helper.
  std::vector<int> keep_fds;
  bool own_group = false;  // the helper leads a process group (its pid is the group id)
};

// The path a program name runs from, searched on PATH as execvp would.
inline std::string helper_program_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr && *path != '\0' ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    const std::size_t end = dirs.find(':', start) == std::string::npos ? dirs.size() : dirs.find(':', start);
    const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;
}

// The helper's pid, or -1 when it could not be started. Call it from the
// thread that lives as long as the helper should (the test's own thread):
// the parent-death signal follows the thread that started the helper.
inline pid_t spawn_helper(const HelperSpawn& spec) {
  if (spec.argv.empty()) return -1;
  // Everything the child needs is made before the fork: between fork and
  // exec in a program with threads only async-signal-safe calls are allowed.
  const std::string program = helper_program_path(spec.argv[0]);
  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_lines;
  std::vector<char*> envp;
  if (spec.env) {
    env_lines = *spec.env;
    // A helper with an environment of its own still writes its temporary
    // files inside the test's temporary folder, unless told another.
    for (const char* name : {"TMPDIR", "TEST_TMPDIR"}) {
      const std::string set = std::string(name) + "=";
      const char* value = std::getenv(name);
      if (value && std::none_of(env_lines.begin(), env_lines.end(),
                                [&](const std::string& e) { return e.starts_with(set); }))
        env_lines.push_back(set + value);
    }
    for (auto& e : env_lines) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  char* const* env = spec.env ? envp.data() : environ;
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return -1;
  const int wanted[3] = {spec.stdin_fd >= 0 ? spec.stdin_fd : null_fd, spec.stdout_fd >= 0 ? spec.stdout_fd : null_fd,
                         spec.stderr_fd >= 0 ? spec.stderr_fd : null_fd};
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(null_fd);
    return -1;
  }
  if (pid == 0) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    if (spec.own_group) ::setpgid(0, 0);
    // The sources move above 2 first, so no dup2 below overwrites another's source.
    int moved[3];
    for (int i = 0; i < 3; ++i) moved[i] = ::fcntl(wanted[i], F_DUPFD, 3);
    for (int i = 0; i < 3; ++i)
      if (moved[i] < 0 || ::dup2(moved[i], i) != i) ::_exit(127);
    for (int fd : spec.keep_fds) {
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags < 0 || ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) != 0) ::_exit(127);
    }
    // Everything else above 2 goes; the kept descriptors stay.
    int from = 3;
    for (;;) {
      int next_kept = -1;
      for (int fd : spec.keep_fds)
        if (fd >= from && (next_kept < 0 || fd < next_kept)) next_kept = fd;
      if (next_kept < 0) {
        ::close_range(static_cast<unsigned>(from), ~0U, 0);
        break;
      }
      if (next_kept > from) ::close_range(static_cast<unsigned>(from), static_cast<unsigned>(next_kept - 1), 0);
      from = next_kept + 1;
    }
    ::execve(program.c_str(), argv.data(), env);
    ::_exit(127);
  }
  ::close(null_fd);
  if (spec.own_group) ::setpgid(pid, pid);  // also here, so a kill of the group right after finds it
  return pid;
}

// Whether any process of group `pgid` is still running (zombies do not count).
inline bool group_has_runners(pid_t pgid) {
  if (::kill(-pgid, 0) != 0) return false;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream in(it->path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // After the command's closing parenthesis: state, parent, group.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long parent = 0, group = 0;
    if (rest >> state >> parent >> group && group == pgid && state != 'Z') return true;
  }
  return false;
}

// Ends a helper, with its whole group when it leads one: `signal` to the
// helper first, then, once it has ended, the rest of its group gets the rest
// of `grace` to end by itself (a web engine's processes write what they hold
// when the program that started them has gone); what remains gets SIGKILL.
// Reaped either way.
inline void end_helper(pid_t pid, bool group, int signal = SIGTERM,
                       std::chrono::milliseconds grace = std::chrono::seconds(5)) {
  if (pid <= 0) return;
  ::kill(pid, signal);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid || (got < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      if (group) ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!group) return;
  const auto gone = [pid] { return !group_has_runners(pid); };
  if (poll_until(gone, deadline)) return;
  // SIGKILL is delivered, not done, when kill returns: wait (boundedly) until
  // the group has really gone, so a caller never meets a member still running.
  ::kill(-pid, SIGKILL);
  poll_until(gone, std::chrono::steady_clock::now() + std::chrono::seconds(30));
}

}  // namespace bv::testing

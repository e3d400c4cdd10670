#pragma once
// Permission checks do not hold for root, so tests of what an unreadable file
// or folder does run their body in a child as the unprivileged uid/gid 65534.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace bv::testing {

// Gives the child's report: what the body answered, "" when all held.
inline std::string as_nobody(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string report = ::setgid(65534) != 0 || ::setuid(65534) != 0 ? "could not drop privileges" : body();
    (void)!::write(fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "child crashed";
  return report;
}

}  // namespace bv::testing

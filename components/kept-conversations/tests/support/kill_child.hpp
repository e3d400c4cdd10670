#pragma once
// Runs a writer in a child process and kills it with SIGKILL at some point of
// its work: after it has reported `reports` finished steps through a pipe and
// then spun for `spin` rounds. Gives the number of steps the child reported.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "kept-conversations/sealed_file.hpp"

namespace bv::store_test {

// A version number followed by bytes derived from it, so that a mix of two
// versions is seen.
inline kept_conversations::Bytes version_bytes(std::uint64_t v, std::size_t n) {
  kept_conversations::Bytes out(n);
  std::memcpy(out.data(), &v, sizeof v);
  for (std::size_t i = sizeof v; i < n; ++i) out[i] = static_cast<std::uint8_t>(v * 7 + i);
  return out;
}

// `step(i)` is called for i = 1, 2, ... in the child until it is killed.
inline std::uint64_t run_and_kill(const std::function<void(std::uint64_t)>& step, int reports, long spin) {
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return 0;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    for (std::uint64_t i = 1;; ++i) {
      step(i);
      if (::write(fds[1], &i, sizeof i) != sizeof i) ::_exit(3);
    }
  }
  ::close(fds[1]);
  std::uint64_t last = 0;
  for (int r = 0; r < reports; ++r) {
    if (::read(fds[0], &last, sizeof last) != sizeof last) break;
  }
  // Lands the kill somewhere inside the next step.
  for (volatile long k = 0; k < spin;) {
    const long next = k + 1;
    k = next;
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Steps finished between the last read and the kill.
  std::uint64_t more = 0;
  while (::read(fds[0], &more, sizeof more) == sizeof more) last = more;
  ::close(fds[0]);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the child ended by itself";
  return last;
}

}  // namespace bv::store_test

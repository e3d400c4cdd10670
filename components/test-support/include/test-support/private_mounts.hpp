#pragma once
// Tests of drives mounted and unmounted run their body in a child with a user
// and a mount namespace of its own, where an unprivileged user may mount a
// tmpfs or a bind mount that nobody else sees.
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace bv::testing {

// Whether this machine lets a process enter such namespaces.
inline bool can_mount_privately() {
  const pid_t probe = ::fork();
  if (probe == 0) ::_exit(::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 ? 0 : 1);
  int status = 0;
  ::waitpid(probe, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Enters them in the calling process (a test's child), as root of the new
// user namespace mapped to this user, so that files it makes are this user's;
// false when it cannot.
inline bool enter_private_mounts() {
  const std::string uid = std::to_string(::getuid());
  const std::string gid = std::to_string(::getgid());
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  std::ofstream("/proc/self/setgroups") << "deny";
  std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
  std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

}  // namespace bv::testing

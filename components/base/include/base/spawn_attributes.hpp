#pragma once
// posix_spawn attributes that start a program with the signals of a fresh
// process: none blocked, every one at its default action. A signal mask and
// ignored signals pass through fork and exec, and the starting thread may
// block signals of its own (the desktop program blocks its quit signals in
// every thread and takes them on one), which a program started for its work
// must not keep: it ends at SIGTERM, SIGHUP and SIGINT as it would anywhere.
#include <signal.h>
#include <spawn.h>

namespace bv {

class SpawnAttributes {
 public:
  // own_group: the program leads a process group of its own.
  explicit SpawnAttributes(bool own_group = false) {
    posix_spawnattr_init(&attr_);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) {
      posix_spawnattr_setpgroup(&attr_, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr_, flags);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace bv

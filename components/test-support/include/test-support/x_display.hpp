#pragma once
// A virtual X display of the test's own (Xvfb), on a display number that no
// other X server of the machine takes while it runs.
//
// Xvfb left to pick a number itself (-displayfd) writes no lock file and
// takes the first number whose sockets it can bind. Its abstract socket is
// private to its network namespace, so a server started by a test that left
// the machine's network (to be offline) took the number of a display already
// serving other tests, bound that display's socket file anew and removed it
// when it ended: every later client of the first display, one in another
// network namespace above all, found no display. So the number is claimed
// first by the lock file every X server honours (/tmp/.X<n>-lock, O_EXCL,
// with the claimer's pid), skipping numbers whose socket file exists.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "test-support/helper_spawn.hpp"

namespace bv::testing {

inline std::string x_lock_path(int number) { return "/tmp/.X" + std::to_string(number) + "-lock"; }
inline std::string x_socket_path(int number) { return "/tmp/.X11-unix/X" + std::to_string(number); }

// Whether a lock file names a process that is gone (or names none).
inline bool x_lock_is_stale(const std::string& path) {
  std::ifstream in(path);
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return true;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// A display number held by this process until it goes out of scope.
class XDisplayClaim {
 public:
  // Claims the lowest free number from `first` on; empty when none is free.
  static std::optional<XDisplayClaim> claim(int first = 100, int last = 999) {
    for (int n = first; n <= last; ++n) {
      struct stat st{};
      if (::stat(x_socket_path(n).c_str(), &st) == 0) continue;  // served, locked or not
      const std::string lock = x_lock_path(n);
      int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
      if (fd < 0 && errno == EEXIST && x_lock_is_stale(lock)) {
        ::unlink(lock.c_str());
        fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
      }
      if (fd < 0) continue;
      // The format X servers write and read: the pid in ten columns.
      char text[16];
      const int len = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(::getpid()));
      const bool written = ::write(fd, text, static_cast<std::size_t>(len)) == len;
      ::close(fd);
      if (!written) {
        ::unlink(lock.c_str());
        continue;
      }
      return XDisplayClaim(n);
    }
    return std::nullopt;
  }

  XDisplayClaim(XDisplayClaim&& other) noexcept : number_(other.number_) { other.number_ = -1; }
  XDisplayClaim& operator=(XDisplayClaim&&) = delete;
  XDisplayClaim(const XDisplayClaim&) = delete;
  ~XDisplayClaim() {
    if (number_ >= 0) ::unlink(x_lock_path(number_).c_str());
  }

  int number() const { return number_; }

 private:
  explicit XDisplayClaim(int number) : number_(number) {}
  int number_ = -1;
};

// Xvfb on a claimed display number, started with `extra` arguments; it dies
// with the test program and holds none of its descriptors.
class OwnXDisplay {
 public:
  OwnXDisplay(int width, int height, const std::vector<std::string>& extra = {}) {
    // A number another namespace's server holds in its own abstract socket
    // cannot be told from here: that server fails to start, and the next
    // number is tried.
    for (int first = 100; !ready() && first <= 999;) {
      auto claim = XDisplayClaim::claim(first);
      if (!claim) return;
      first = claim->number() + 1;
      if (start(claim->number(), width, height, extra)) claim_.emplace(std::move(*claim));
    }
  }
  ~OwnXDisplay() { end(); }
  OwnXDisplay(const OwnXDisplay&) = delete;
  OwnXDisplay& operator=(const OwnXDisplay&) = delete;

  bool ready() const { return !name_.empty(); }
  // ":<number>", for DISPLAY.
  const std::string& name() const { return name_; }
  // Ends the server now, as a session that takes its display down does; the
  // number is let go with it.
  void end() {
    end_helper(pid_, false);
    pid_ = 0;
    claim_.reset();
  }

 private:
  bool start(int number, int width, int height, const std::vector<std::string>& extra) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    std::vector<std::string> args = {"Xvfb",      ":" + std::to_string(number), "-displayfd", std::to_string(fds[1]),
                                     "-screen",   "0", std::to_string(width) + "x" + std::to_string(height) + "x24",
                                     "-nolisten", "tcp", "-noreset"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = spawn_helper(HelperSpawn(args).keeping(fds[1]));
    ::close(fds[1]);
    // Xvfb writes the number once it accepts clients, and nothing when it
    // could not listen.
    std::string written;
    char c = 0;
    while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') written.push_back(c);
    ::close(fds[0]);
    if (pid_ > 0 && written == std::to_string(number)) {
      name_ = ":" + written;
      return true;
    }
    end_helper(pid_, false);
    pid_ = 0;
    return false;
  }

  pid_t pid_ = 0;
  std::optional<XDisplayClaim> claim_;
  std::string name_;
};

}  // namespace bv::testing

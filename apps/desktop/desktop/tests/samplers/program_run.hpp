#pragma once
// Runs the built program in the current display and session bus with a home
// folder of its own, reads what it writes (standard output and error on one
// pipe) line by line, and ends it when done. Shared by the leak test's
// program test and its memory benchmark.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test-support/helper_spawn.hpp"

namespace bv::desktop::testing {

class ProgramRun {
 public:
  ProgramRun(const std::filesystem::path& program, const std::filesystem::path& home,
             const std::vector<std::string>& extra_env, std::vector<std::string> args = {}) {
    std::vector<std::string> env = {"HOME=" + home.string(),
                                    "XDG_DATA_HOME=" + (home / "data").string(),
                                    "XDG_CACHE_HOME=" + (home / "cache").string(),
                                    "XDG_CONFIG_HOME=" + (home / "config").string(),
                                    "XDG_RUNTIME_DIR=" + home.string(),
                                    "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1",
                                    "WEBKIT_DISABLE_COMPOSITING_MODE=1",
                                    "LIBGL_ALWAYS_SOFTWARE=1",
                                    "NO_AT_BRIDGE=1"};
    for (const char* keep : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "PATH"})
      if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    // An extra "NAME=value" replaces the one above; a bare "NAME" removes it
    // (a Wayland client started with no X display to fall back on).
    for (const auto& extra : extra_env) {
      const std::string name = extra.substr(0, extra.find('='));
      std::erase_if(env, [&](const std::string& e) { return e.substr(0, e.find('=')) == name; });
      if (extra.find('=') != std::string::npos) env.push_back(extra);
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // The program (with the web processes it starts, in its own process
    // group) dies with the test program and holds none of its descriptors.
    pid_ = bv::testing::spawn_helper(bv::testing::HelperSpawn(std::move(argv))
                                         .with_env(std::move(env))
                                         .with_output_and_errors(fds[1])
                                         .in_own_group());
    ::close(fds[1]);
    fd_ = fds[0];
  }

  ~ProgramRun() {
    bv::testing::end_helper(pid_, true);
    if (fd_ >= 0) ::close(fd_);
  }
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  pid_t pid() const { return pid_; }
  explicit operator bool() const { return pid_ > 0 && fd_ >= 0; }

  // The exit status once the program has ended by itself (128 + the
  // signal's number when a signal ended it), or none while it still runs
  // after the limit. It is left to be reaped when this ends, so its process
  // id is never another's meanwhile.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      siginfo_t info{};
      if (pid_ > 0 && ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid_)
        return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      // What it writes meanwhile is kept for next_line, so a full pipe never holds it up.
      if (!read_some(50)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // The next whole line (without its line end); none when the output ended
  // or nothing complete came within the limit.
  std::optional<std::string> next_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (fd_ < 0) return std::nullopt;
      // Past the limit what has come is still read: a limit shorter than a
      // millisecond took nothing, and the pipe filled until the program stopped.
      const bool got = read_some(static_cast<int>(std::max<long>(left.count(), 0)));
      if (!got && (left.count() <= 0 || fd_ < 0)) return std::nullopt;
    }
  }

 private:
  // Reads what came within the time; false when nothing did or the output ended.
  bool read_some(int timeout_ms) {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) {
      ::close(fd_);
      fd_ = -1;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buffer_;
};

// A "Key:   123 kB" figure of a /proc file, in KiB; none when absent.
inline std::optional<std::uint64_t> proc_kib(const std::filesystem::path& file, std::string_view key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::strtoull(line.c_str() + key.size(), nullptr, 10);
  return std::nullopt;
}

}  // namespace bv::desktop::testing

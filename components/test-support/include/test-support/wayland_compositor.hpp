#pragma once
// A headless Wayland compositor of the test's own: Debian's weston with its
// headless back end and its kiosk shell (every window fills the output), or
// its desktop shell (windows float at their own sizes, stacked as the
// compositor likes, as on a floating layout), listening on a socket in a runtime
// folder of its own, so that a program under test is a Wayland client whose
// windows meet no other test's. It dies with the test program (a helper of
// helper_spawn.hpp), and its folder, socket and log go with this object.
//
// A client reaches it with WAYLAND_DISPLAY set to socket_path(): an absolute
// path is taken as it is, whatever the client's XDG_RUNTIME_DIR.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "test-support/helper_spawn.hpp"
#include "test-support/poll.hpp"

namespace bv::testing {

enum class WaylandShell { Kiosk, Desktop };

class OwnWaylandCompositor {
 public:
  explicit OwnWaylandCompositor(int width = 1280, int height = 800, WaylandShell shell = WaylandShell::Kiosk) {
    std::string templ = (std::filesystem::temp_directory_path() / "bv-wayland-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) return;
    dir_ = templ;
    ::chmod(dir_.c_str(), 0700);  // a runtime folder: the compositor refuses an open one
    // No on-screen keyboard or other helper clients: the compositor is the one process.
    std::ofstream(dir_ / "weston.ini") << "[core]\nidle-time=0\n[input-method]\npath=\n";
    std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir_.string(), "HOME=" + dir_.string()};
    if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    const std::string shell_module = shell == WaylandShell::Kiosk ? "kiosk-shell.so" : "desktop-shell.so";
    pid_ = spawn_helper(HelperSpawn({"weston", "--backend=headless-backend.so", "--shell=" + shell_module,
                                     "--socket=" + std::string(kSocket), "--config=" + (dir_ / "weston.ini").string(),
                                     "--log=" + (dir_ / "weston.log").string(), "--width=" + std::to_string(width),
                                     "--height=" + std::to_string(height)})
                            .with_env(std::move(env)));
    if (pid_ <= 0) return;
    // The socket accepts once the compositor listens; what a client asks is
    // answered once its set-up (the shell among it) is done. The connection
    // that found it listening is held by the compositor until it reads the
    // hang-up: until then it would count among the clients.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    ready_ = poll_until([&] { return exited() ? false : can_connect(); }, deadline) &&
             poll_until([&] { return exited() || connections(true) == 0; }, deadline) && !exited();
  }

  ~OwnWaylandCompositor() {
    end_helper(pid_, false);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  OwnWaylandCompositor(const OwnWaylandCompositor&) = delete;
  OwnWaylandCompositor& operator=(const OwnWaylandCompositor&) = delete;

  bool ready() const { return ready_; }
  std::string socket_path() const { return (dir_ / kSocket).string(); }
  // The variable that makes a client connect here.
  std::string wayland_display() const { return "WAYLAND_DISPLAY=" + socket_path(); }

  // The connections its clients hold now, as the kernel lists the accepted
  // sockets under the listening socket's path.
  int clients() const { return connections(false); }

  std::string log() const {
    std::ifstream in(dir_ / "weston.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  static constexpr const char* kSocket = "wayland-bv";

  // The connections under the listening socket's path the compositor has
  // accepted, and with `waiting` those it has yet to accept too.
  int connections(bool waiting) const {
    std::ifstream in("/proc/net/unix");
    std::string line;
    std::getline(in, line);  // the heading
    int count = 0;
    const std::string path = socket_path();
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, refs, protocol, flags, type, state, inode, name;
      fields >> slot >> refs >> protocol >> flags >> type >> state >> inode >> name;
      // SS_CONNECTED, and SS_CONNECTING for one in the listening queue.
      if (name == path && (state == "03" || (waiting && state == "02"))) ++count;
    }
    return count;
  }

  // Ended, and left to be reaped by end_helper.
  bool exited() const {
    siginfo_t info{};
    return pid_ > 0 && ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  }

  bool can_connect() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socket_path().c_str());
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace bv::testing

#pragma once
// A private PulseAudio daemon for one test: its own folder, socket and
// configuration (a null sink and a pipe source as defaults), started as a
// helper that dies with the test program and stopped by the test.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test-support/helper_spawn.hpp"

namespace bv::audio_capture::testing {

inline std::filesystem::path make_temp_dir(const char* tag) {
  std::string templ = (std::filesystem::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) return {};
  return templ;
}

inline bool can_connect(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

class PulseDaemon {
 public:
  static constexpr const char* kSink = "bv_test_sink";
  static constexpr const char* kPipeSource = "bv_test_pipe";
  static constexpr unsigned kSinkRate = 48000;
  static constexpr unsigned kSinkChannels = 2;
  static constexpr unsigned kPipeRate = 16000;

  PulseDaemon() : dir_(make_temp_dir("bv-pulse")) {
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "state");
    std::filesystem::permissions(dir_ / "state", std::filesystem::perms::owner_all);
    std::ofstream script(dir_ / "daemon.pa");
    script << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket_path() << "\n"
           << "load-module module-null-sink sink_name=" << kSink << " rate=" << kSinkRate
           << " channels=" << kSinkChannels << "\n"
           << "load-module module-pipe-source source_name=" << kPipeSource << " file=" << fifo_path()
           << " format=float32le rate=" << kPipeRate << " channels=1\n"
           << "set-default-sink " << kSink << "\n"
           << "set-default-source " << kPipeSource << "\n";
  }

  ~PulseDaemon() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path dir() const { return dir_; }
  pid_t pid() const { return pid_; }
  std::string socket_path() const { return (dir_ / "native").string(); }
  std::string fifo_path() const { return (dir_ / "mic.fifo").string(); }
  std::string server() const { return "unix:" + socket_path(); }

  // Starts the daemon and waits (up to 30 s) until its socket answers.
  bool start() {
    std::vector<std::string> env_strings = {"HOME=" + (dir_ / "home").string(),
                                            "XDG_RUNTIME_DIR=" + (dir_ / "state").string(),
                                            "PULSE_RUNTIME_PATH=" + (dir_ / "state").string(),
                                            "PULSE_STATE_PATH=" + (dir_ / "state").string(),
                                            "PATH=/usr/bin:/bin"};
    std::vector<std::string> args = {"pulseaudio",     "-n",          "--daemonize=no",    "--system=no",
                                     "--exit-idle-time=-1", "--use-pid-file=no", "--disallow-module-loading=no",
                                     "--log-target=stderr", "--log-level=error", "-F",
                                     (dir_ / "daemon.pa").string()};
    // The daemon dies with the test program and holds none of its
    // descriptors, so a test that crashes leaves no daemon behind to keep
    // the test runner waiting on the program's output.
    const std::string log = (dir_ / "daemon.log").string();
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log_fd < 0) return false;
    pid_ = bv::testing::spawn_helper(
        bv::testing::HelperSpawn(args).with_env(env_strings).with_output_and_errors(log_fd).in_own_group());
    ::close(log_fd);
    if (pid_ <= 0) {
      pid_ = -1;
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (can_connect(socket_path())) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void kill_now() { end(SIGKILL); }
  void stop() { end(SIGTERM); }

  // The record streams the daemon serves now (its source outputs, as pactl
  // lists them); -1 when pactl cannot say.
  int record_streams() const {
    const std::string command = "pactl --server=" + server() + " list short source-outputs 2>/dev/null";
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return -1;
    int lines = 0;
    for (int c; (c = std::fgetc(p)) != EOF;) lines += c == '\n' ? 1 : 0;
    return ::pclose(p) == 0 ? lines : -1;
  }

  std::string log() const {
    std::ifstream in(dir_ / "daemon.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  void end(int sig) {
    if (pid_ <= 0) return;
    bv::testing::end_helper(pid_, true, sig);
    pid_ = -1;
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

}  // namespace bv::audio_capture::testing

#pragma once
// Private sound servers for one test, each in a folder of its own that goes
// with it: a PulseAudio daemon, or a PipeWire session (pipewire, WirePlumber
// and pipewire-pulse) as a Debian 12 desktop runs it. Both serve the
// PulseAudio protocol on their own socket, with the same two test devices as
// defaults: a null sink (the speakers) and a pipe source fed from a FIFO (the
// microphone). Their processes die with the test program and hold none of its
// descriptors, and the test ends them.
//
// Clients find a server through its environment (client_env(), or
// server() for pactl's --server).
#include <fcntl.h>
#include <signal.h>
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
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test-support/helper_spawn.hpp"
#include "test-support/poll.hpp"

namespace bv::testing {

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

// What each open descriptor of a process ("self" or a pid) refers to, of
// those that name one object.
inline std::set<std::string> descriptor_targets(const std::string& pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(fd.path(), link_ec);
    // An anonymous inode (an eventfd, an epoll) reads alike in every process,
    // so it names no descriptor of one: a process with GLib's wake-ups would
    // seem to share them with every sound server.
    if (!link_ec && !target.string().starts_with("anon_inode:")) out.insert(target.string());
  }
  return out;
}

// What a command prints on standard output, and whether it exited 0.
struct CommandOutput {
  bool ok = false;
  std::string out;
};

inline CommandOutput command_output(const std::string& command) {
  CommandOutput r;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p) != nullptr) r.out += buf;
  r.ok = ::pclose(p) == 0;
  return r;
}

// The names and formats of the test devices, the same on both servers.
struct TestDevices {
  static constexpr const char* kSink = "bv_test_sink";
  static constexpr const char* kPipeSource = "bv_test_pipe";
  static constexpr unsigned kSinkRate = 48000;
  static constexpr unsigned kSinkChannels = 2;
  static constexpr unsigned kPipeRate = 16000;
};

// What both servers share: the folder, the FIFO of the pipe source, pactl
// against the server and the log its processes write.
class SoundServerBase : public TestDevices {
 public:
  explicit SoundServerBase(const char* tag) : dir_(make_temp_dir(tag)) {}
  virtual ~SoundServerBase() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  SoundServerBase(const SoundServerBase&) = delete;
  SoundServerBase& operator=(const SoundServerBase&) = delete;

  std::filesystem::path dir() const { return dir_; }
  std::string fifo_path() const { return (dir_ / "mic.fifo").string(); }
  std::string server() const { return "unix:" + socket_path(); }
  virtual std::string socket_path() const = 0;
  // The folder the server's clients take as their runtime folder.
  virtual std::string runtime_dir() const = 0;

  // The variables a client of this server (a test program's own capture,
  // the program under test, pactl) needs, as NAME=value.
  std::vector<std::string> client_env() const {
    return {"PULSE_SERVER=" + server(), "PULSE_RUNTIME_PATH=" + runtime_dir(), "XDG_RUNTIME_DIR=" + runtime_dir()};
  }

  // pactl against this server, e.g. pactl("get-default-sink").
  CommandOutput pactl(const std::string& args) const {
    return command_output("pactl --server=" + server() + " " + args + " 2>/dev/null");
  }

  // The record streams the server serves now (its source outputs, as pactl
  // lists them); -1 when pactl cannot say.
  int record_streams() const {
    const auto r = pactl("list short source-outputs");
    if (!r.ok) return -1;
    int lines = 0;
    for (char c : r.out) lines += c == '\n' ? 1 : 0;
    return lines;
  }

  // Adds the test sink and the pipe source and makes them the defaults;
  // waits (up to 30 s) until the server names them as such.
  bool add_devices() const {
    const bool loaded =
        pactl("load-module module-null-sink sink_name=" + std::string(kSink) + " rate=" + std::to_string(kSinkRate) +
              " channels=" + std::to_string(kSinkChannels))
            .ok &&
        pactl("load-module module-pipe-source source_name=" + std::string(kPipeSource) + " file=" + fifo_path() +
              " format=float32le rate=" + std::to_string(kPipeRate) + " channels=1")
            .ok &&
        pactl("set-default-sink " + std::string(kSink)).ok && pactl("set-default-source " + std::string(kPipeSource)).ok;
    return loaded && poll_until(
                         [&] {
                           return pactl("get-default-sink").out == std::string(kSink) + "\n" &&
                                  pactl("get-default-source").out == std::string(kPipeSource) + "\n";
                         },
                         std::chrono::steady_clock::now() + std::chrono::seconds(30));
  }

  std::string log() const {
    std::ifstream in(dir_ / "daemon.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 protected:
  // A helper of the server, its output appended to the log.
  pid_t spawn(std::vector<std::string> args, std::vector<std::string> env) const {
    const std::string log = (dir_ / "daemon.log").string();
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log_fd < 0) return -1;
    const pid_t pid =
        spawn_helper(HelperSpawn(std::move(args)).with_env(std::move(env)).with_output_and_errors(log_fd).in_own_group());
    ::close(log_fd);
    return pid > 0 ? pid : -1;
  }

  // Waits (up to 30 s) until `socket` answers; false when `pid` ended first.
  static bool wait_for_socket(const std::string& socket, pid_t pid) {
    bool ended = false;
    const bool up = poll_until(
        [&] {
          if (can_connect(socket)) return true;
          int status = 0;
          ended = ::waitpid(pid, &status, WNOHANG) == pid;
          return ended;
        },
        std::chrono::steady_clock::now() + std::chrono::seconds(30));
    return up && !ended;
  }

  static void end(pid_t& pid, int sig) {
    if (pid <= 0) return;
    end_helper(pid, true, sig);
    pid = -1;
  }

  std::filesystem::path dir_;
};

// A private PulseAudio daemon: its configuration makes the test devices and
// sets them as defaults.
class PulseDaemon : public SoundServerBase {
 public:
  PulseDaemon() : SoundServerBase("bv-pulse") {
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "state");
    std::filesystem::permissions(dir_ / "state", std::filesystem::perms::owner_all);
  }
  ~PulseDaemon() { stop(); }

  pid_t pid() const { return pid_; }
  std::string socket_path() const override { return (dir_ / "native").string(); }
  std::string runtime_dir() const override { return (dir_ / "state").string(); }

  // Starts the daemon and waits (up to 30 s) until its socket answers. With
  // devices its configuration makes them; without, it offers only the dummy
  // output (auto_null) and its monitor, as a desktop's daemon does without
  // sound cards, until add_devices().
  bool start(bool with_devices = true) {
    {
      std::ofstream script(dir_ / "daemon.pa", std::ios::trunc);
      script << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket_path() << "\n";
      if (with_devices) {
        script << "load-module module-null-sink sink_name=" << kSink << " rate=" << kSinkRate
               << " channels=" << kSinkChannels << "\n"
               << "load-module module-pipe-source source_name=" << kPipeSource << " file=" << fifo_path()
               << " format=float32le rate=" << kPipeRate << " channels=1\n"
               << "set-default-sink " << kSink << "\n"
               << "set-default-source " << kPipeSource << "\n";
      } else {
        script << "load-module module-always-sink\n";
      }
    }
    const std::string state = (dir_ / "state").string();
    pid_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--system=no", "--exit-idle-time=-1", "--use-pid-file=no",
                  "--disallow-module-loading=no", "--log-target=stderr", "--log-level=error", "-F",
                  (dir_ / "daemon.pa").string()},
                 {"HOME=" + (dir_ / "home").string(), "XDG_RUNTIME_DIR=" + state, "PULSE_RUNTIME_PATH=" + state,
                  "PULSE_STATE_PATH=" + state, "PATH=/usr/bin:/bin"});
    if (pid_ <= 0) return false;
    if (wait_for_socket(socket_path(), pid_)) return true;
    stop();
    return false;
  }

  void kill_now() { end(pid_, SIGKILL); }
  void stop() { end(pid_, SIGTERM); }

 private:
  pid_t pid_ = -1;
};

// A private PipeWire session: pipewire, the WirePlumber session manager and
// pipewire-pulse, with a runtime, configuration and state folder of their
// own and no session bus (nor any real device: WirePlumber's ALSA, Bluetooth
// and camera monitors are off). Until add_devices(), pipewire-pulse offers
// only its "Dummy Output" (auto_null) and that output's monitor, as a
// desktop's sound server does in the moment after it restarts and before its
// devices are back. A stop and a start are a restart: WirePlumber keeps the
// defaults it stored, as it does across a desktop's restart.
class PipeWireSession : public SoundServerBase {
 public:
  PipeWireSession() : SoundServerBase("bv-pipewire") {
    for (const char* d : {"run", "config/wireplumber/main.lua.d", "config/wireplumber/bluetooth.lua.d", "state", "home"})
      std::filesystem::create_directories(dir_ / d);
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
    std::ofstream(dir_ / "config/wireplumber/main.lua.d/51-private-test-session.lua")
        << "alsa_monitor.enabled = false\n"
        << "v4l2_monitor.enabled = false\n"
        << "libcamera_monitor.enabled = false\n"
        // The portal's permission store lives on the session bus, which
        // this session has none of.
        << "default_access.properties[\"enable-flatpak-portal\"] = false\n";
    std::ofstream(dir_ / "config/wireplumber/bluetooth.lua.d/51-private-test-session.lua")
        << "bluez_monitor.enabled = false\n";
  }
  ~PipeWireSession() { stop(); }

  std::string runtime_dir() const override { return (dir_ / "run").string(); }
  std::string socket_path() const override { return (dir_ / "run/pulse/native").string(); }
  // pipewire's own socket, for native PipeWire clients (PIPEWIRE_REMOTE).
  std::string pipewire_socket() const { return (dir_ / "run/pipewire-0").string(); }
  bool running() const { return pipewire_ > 0; }
  // The three processes while they run (pipewire, wireplumber, pipewire-pulse).
  std::vector<pid_t> pids() const { return {pipewire_, wireplumber_, pulse_}; }

  // Starts the three and waits (up to 30 s each) until pipewire-pulse
  // answers; with devices, then adds them as add_devices() does.
  bool start(bool with_devices = true) {
    const auto env = server_env();
    pipewire_ = spawn({"pipewire"}, env);
    if (pipewire_ <= 0 || !wait_for_socket(pipewire_socket(), pipewire_)) return fail();
    wireplumber_ = spawn({"wireplumber"}, env);
    pulse_ = spawn({"pipewire-pulse"}, env);
    if (wireplumber_ <= 0 || pulse_ <= 0 || !wait_for_socket(socket_path(), pulse_)) return fail();
    // WirePlumber has set its defaults once the server names one.
    if (!poll_until([&] { return pactl("get-default-sink").out == "auto_null\n"; }, deadline())) return fail();
    return !with_devices || add_devices();
  }

  // As the base's, with the FIFO made first: PipeWire's pipe source reads
  // one that is there, where PulseAudio's makes its own.
  bool add_devices() const {
    if (!std::filesystem::exists(fifo_path()) && ::mkfifo(fifo_path().c_str(), 0600) != 0) return false;
    return SoundServerBase::add_devices();
  }

  // Ends the three (pipewire-pulse first, as a desktop's stop does).
  void stop() { end_all(SIGTERM); }
  void kill_now() { end_all(SIGKILL); }

 private:
  static std::chrono::steady_clock::time_point deadline() {
    return std::chrono::steady_clock::now() + std::chrono::seconds(30);
  }

  std::vector<std::string> server_env() const {
    return {"HOME=" + (dir_ / "home").string(),
            "XDG_RUNTIME_DIR=" + runtime_dir(),
            "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
            "XDG_STATE_HOME=" + (dir_ / "state").string(),
            // No bus to find: none is started for a session bus that is
            // not there (and no display to start one through).
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir_ / "no-bus").string(),
            "PATH=/usr/bin:/bin"};
  }

  bool fail() {
    stop();
    return false;
  }

  void end_all(int sig) {
    end(pulse_, sig);
    end(wireplumber_, sig);
    end(pipewire_, sig);
  }

  pid_t pipewire_ = -1;
  pid_t wireplumber_ = -1;
  pid_t pulse_ = -1;
};

}  // namespace bv::testing

#include <gtest/gtest.h>
#include <pulse/def.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "audio-device/host.hpp"
#include "test-support/poll.hpp"
#include "test-support/sound_servers.hpp"
#include "test-support/temp_dir.hpp"
#include "test-support/x_display.hpp"
#include "client_conf.hpp"
#include "move_back.hpp"
#include "text.hpp"

namespace bv::audio_device {
namespace {
namespace BV_UNITY_ID {

namespace fs = std::filesystem;

TEST(PulseError, CodesOfTheRealLibraryMapToKindAndEnglishText) {
  struct Case {
    int code;
    ErrorKind kind;
    const char* text;
  };
  const std::vector<Case> cases = {
      {PA_ERR_ACCESS, ErrorKind::PermissionDenied, "Access failure"},
      {PA_ERR_AUTHKEY, ErrorKind::PermissionDenied, "No authentication key"},
      {PA_ERR_INVALID, ErrorKind::InvalidInput, "Invalid argument"},
      {PA_ERR_FORKED, ErrorKind::InvalidInput,
       "The caller forked without calling execve() and tried to reuse the context"},
      {PA_ERR_NOENTITY, ErrorKind::DeviceNotAvailable, "No such entity"},
      {PA_ERR_CONNECTIONREFUSED, ErrorKind::HostUnavailable, "Connection refused"},
      {PA_ERR_MODINITFAILED, ErrorKind::HostUnavailable, "Module initialization failed"},
      {PA_ERR_CONNECTIONTERMINATED, ErrorKind::StreamInvalidated, "Connection terminated"},
      {PA_ERR_IO, ErrorKind::StreamInvalidated, "An IO error happened"},
      {PA_ERR_TIMEOUT, ErrorKind::DeviceBusy, "Timeout"},
      {PA_ERR_BUSY, ErrorKind::DeviceBusy, "Device or resource busy"},
      {PA_ERR_INTERNAL, ErrorKind::BackendError, "Internal error"},
      {PA_ERR_UNKNOWN, ErrorKind::BackendError, "The error code was unknown to the client"},
      {PA_ERR_NOTSUPPORTED, ErrorKind::UnsupportedOperation, "Operation not supported"},
      {PA_ERR_NOTIMPLEMENTED, ErrorKind::UnsupportedOperation, "Missing implementation"},
  };
  for (const auto& c : cases) {
    const auto e = pulse_error(c.code);
    EXPECT_EQ(e.kind, c.kind) << c.code;
    EXPECT_EQ(e.text(), c.text) << c.code;
  }
  EXPECT_EQ(PA_ERR_MAX, 27);  // our table covers every code the library knows
  EXPECT_EQ(pulse_error(PA_ERR_MAX).kind, ErrorKind::BackendError);
}

TEST(AlsaError, KindsByErrorNumber) {
  struct Case {
    int errnum;
    ErrorKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {1, ErrorKind::PermissionDenied, "Permission denied. Grant the required access and retry."},
      {13, ErrorKind::PermissionDenied, "Permission denied. Grant the required access and retry."},
      {19, ErrorKind::DeviceNotAvailable, "The requested audio device is not available. It may have been disconnected."},
      {524, ErrorKind::DeviceNotAvailable, "The requested audio device is not available. It may have been disconnected."},
      {16, ErrorKind::DeviceBusy, "The requested device is temporarily busy. Another application or stream may be using it."},
      {22, ErrorKind::UnsupportedConfig, "The requested stream configuration is not supported by the device."},
      {32, ErrorKind::BufferUnderrun, "A buffer underrun or overrun occurred."},
      {38, ErrorKind::UnsupportedOperation, "The requested operation is not supported."},
      {5, ErrorKind::BackendError, "ALSA function 'snd_pcm_readi' failed with error 'Input/output error (5)'"},
  };
  for (const auto& c : cases) {
    const auto e = alsa_error("snd_pcm_readi", c.errnum, "Input/output error");
    EXPECT_EQ(e.kind, c.kind) << c.errnum;
    EXPECT_EQ(e.text(), c.text) << c.errnum;
  }
}

TEST(KindSentence, MessageWinsOverTheFixedSentence) {
  EXPECT_EQ(device_error(ErrorKind::Other).text(), "An error occurred.");
  EXPECT_EQ(device_error(ErrorKind::RealtimeDenied).text(),
            "Real-time scheduling was refused for the audio thread. Audio may be subject to increased latency or "
            "glitches under load.");
  EXPECT_EQ(device_error(ErrorKind::HostUnavailable, "PulseAudio is not available").text(),
            "PulseAudio is not available");
}

// A move back the server answered is waited for until the stream records
// the device it left again, and for 3 s at most: a server that accepted it
// and did nothing would leave the stream held and silent for good.
TEST(MoveBack, IsWaitedForUntilTheStreamIsBackAndNoLongerThanItsLimit) {
  using Step = MoveBack::Step;
  const MoveBack::Time at{std::chrono::seconds(100)};
  using ms = std::chrono::milliseconds;
  struct Case {
    bool asked;
    ms after;
    const char* now_on;
    Step step;
  };
  const std::vector<Case> cases = {
      {false, ms(10000), "usb_mic", Step::None},   // nothing asked: no wait, however long
      {true, ms(0), "usb_mic", Step::Waiting},      // still on the device it was moved to
      {true, ms(2999), "usb_mic", Step::Waiting},
      {true, ms(3000), "usb_mic", Step::GaveUp},    // accepted, never carried out
      {true, ms(60000), "usb_mic", Step::GaveUp},
      {true, ms(200), "built_in", Step::Back},      // back on the device it left
      {true, ms(5000), "built_in", Step::Back},     // back is back, even late
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.now_on) + " after " + std::to_string(c.after.count()) + " ms");
    MoveBack back;
    if (c.asked) back.asked(at);
    EXPECT_EQ(back.step(at + c.after, c.now_on, "built_in"), c.step);
  }
  MoveBack cleared;
  cleared.asked(at);
  cleared.clear();
  EXPECT_EQ(cleared.step(at + ms(60000), "usb_mic", "built_in"), Step::None);
}

TEST(Utf8Lossy, ReplacesInvalidSequences) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Built-in Audio", "Built-in Audio"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                 // truncated sequence
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate half
      {"\xF0\x9F\x8E\xA4 mic", "\xF0\x9F\x8E\xA4 mic"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(utf8_lossy(in), want);
}

class Env {
 public:
  Env() {
    for (const char* n : {"PULSE_SERVER", "PULSE_RUNTIME_PATH", "XDG_RUNTIME_DIR", "ALSA_CONFIG_PATH", "PULSE_CLIENTCONFIG",
                          "PULSE_CONFIG_PATH", "XDG_CONFIG_HOME", "HOME", "DISPLAY"}) {
      const char* v = std::getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(n);
    }
    // No client.conf of this machine's names a server to the test: a file
    // PULSE_CLIENTCONFIG names that cannot be read stands for all of them.
    ::setenv("PULSE_CLIENTCONFIG", "/dev/null/client.conf", 1);
  }
  ~Env() {
    for (auto& [n, v] : saved_) v ? (void)::setenv(n.c_str(), v->c_str(), 1) : (void)::unsetenv(n.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A listening Unix socket that never answers the protocol.
int listen_at(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::listen(fd, 4);
  return fd;
}

// A TCP listener on 127.0.0.1 that never accepts: a connect completes in the
// kernel and nothing is ever answered. Gives the descriptor and the port.
std::pair<int, int> listen_tcp() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::listen(fd, 4);
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return {fd, ntohs(addr.sin_port)};
}

// A call on a thread of its own, so a test can tell whether it returned in
// time and still end it (by unblocking what holds it) when it did not.
class Call {
 public:
  explicit Call(std::function<void()> body)
      : thread_([this, body = std::move(body)] {
          body();
          std::lock_guard lock(mutex_);
          done_ = true;
          returned_.notify_all();
        }) {}
  ~Call() { thread_.join(); }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  bool returned_within(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return returned_.wait_for(lock, limit, [&] { return done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable returned_;
  bool done_ = false;
  std::thread thread_;
};

StreamConfig mono() {
  StreamConfig config;
  config.channels = 1;
  config.sample_rate = 48000;
  return config;
}

// The ALSA host's device for the PCM `name`, which the test's configuration
// defines with a hint so that the host lists it. Each test (and row) has its
// own PCM, so what the layer learns of one never reaches another.
DevicePtr alsa_device(const HostPtr& host, const std::string& name) {
  auto devices = host->devices();
  if (!devices) return nullptr;
  for (const auto& d : *devices) {
    if (auto id = d->id(); id && id->name == name) return d;
  }
  return nullptr;
}

// A PCM definition the ALSA host lists by name.
std::string listed_pcm(const std::string& name, const std::string& body) {
  return "pcm." + name + " { " + body + " hint { show on description \"" + name + "\" } }\n";
}

// Each held ALSA call gives up at 3 s; this leaves room for a loaded machine.
constexpr auto kHeldCallLimit = std::chrono::milliseconds(8000);

// A TCP server on 127.0.0.1 that answers late: each connection is passed on
// to `port` only after `delay`, then both ways until either end closes.
class LateForwarder {
 public:
  LateForwarder(int port, std::chrono::milliseconds delay) : delay_(delay) {
    std::tie(listen_fd_, port_) = listen_tcp();
    upstream_ = port;
    ::pipe(stop_);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~LateForwarder() {
    ::close(stop_[1]);
    acceptor_.join();
    for (auto& t : relays_) t.join();
    ::close(stop_[0]);
    ::close(listen_fd_);
  }
  LateForwarder(const LateForwarder&) = delete;
  LateForwarder& operator=(const LateForwarder&) = delete;
  int port() const { return port_; }

 private:
  // Whether fd is readable before the forwarder stops (or the timeout).
  bool readable(int fd, int timeout_ms) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    return ::poll(fds, 2, timeout_ms) > 0 && fds[1].revents == 0 && fds[0].revents != 0;
  }
  void accept_loop() {
    while (readable(listen_fd_, -1)) {
      const int client = ::accept(listen_fd_, nullptr, nullptr);
      if (client >= 0) relays_.emplace_back([this, client] { relay(client); });
    }
  }
  void relay(int client) {
    pollfd wait = {stop_[0], POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(delay_.count())) != 0) {
      ::close(client);
      return;
    }
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(upstream_));
    if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      char buf[4096];
      for (bool open = true; open;) {
        pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(fds, 3, -1) <= 0 || fds[2].revents != 0) break;
        for (int i = 0; i < 2 && open; ++i) {
          if (fds[i].revents == 0) continue;
          const ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
          open = n > 0 && ::write(fds[1 - i].fd, buf, static_cast<std::size_t>(n)) == n;
        }
      }
    }
    ::close(server);
    ::close(client);
  }

  std::chrono::milliseconds delay_;
  int listen_fd_ = -1;
  int port_ = 0;
  int upstream_ = 0;
  int stop_[2] = {-1, -1};
  std::thread acceptor_;
  std::vector<std::thread> relays_;  // the acceptor's alone until it has ended
};

// Loads the daemon's TCP listener on a free port of 127.0.0.1; its port.
// A port free a moment ago may be taken by then: another is tried.
int load_tcp_listener(const bv::testing::PulseDaemon& daemon) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto [probe, port] = listen_tcp();
    ::close(probe);
    if (daemon
            .pactl("load-module module-native-protocol-tcp listen=127.0.0.1 auth-anonymous=1 port=" +
                   std::to_string(port))
            .ok) {
      return port;
    }
  }
  return 0;
}

// PULSE_SERVER's words, where it has any, are the servers tried, in their
// order and alone, as libpulse tries them; the runtime folders' socket is
// looked for only where it has none.
TEST(PulseServersToTry, PulseServersWordsAloneOrElseTheRuntimeFoldersSocket) {
  Env env;
  const bv::testing::TempDir temp("bv-sock");
  const fs::path& dir = temp.path();
  // Nor does the system-wide server answer there.
  const fs::path no_system = dir / "no-system-server";
  fs::create_directories(dir / "rt" / "pulse");
  fs::create_directories(dir / "xdg" / "pulse");
  fs::create_directories(dir / "own");
  // Sockets left with nobody listening: only the file's kind counts here.
  for (auto p : {dir / "rt" / "pulse" / "native", dir / "own" / "native", dir / "server"}) {
    ::close(listen_at(p.string()));
  }
  ::chmod((dir / "server").c_str(), 0444 & ~0222);
  std::ofstream((dir / "xdg" / "pulse" / "native").string()) << "";
  const std::string rt = "unix:" + (dir / "rt" / "pulse" / "native").string();
  using Words = std::vector<std::string>;

  // The runtime folders, in their order, while PULSE_SERVER is unset.
  EXPECT_EQ(pulse_servers_to_try(no_system), Words{});
  ::setenv("XDG_RUNTIME_DIR", (dir / "xdg").c_str(), 1);
  EXPECT_EQ(pulse_servers_to_try(no_system), Words{}) << "a regular file is no socket";
  fs::remove(dir / "xdg" / "pulse" / "native");
  ::close(listen_at((dir / "xdg" / "pulse" / "native").string()));
  EXPECT_EQ(pulse_servers_to_try(no_system), Words{"unix:" + (dir / "xdg" / "pulse" / "native").string()});
  ::setenv("PULSE_RUNTIME_PATH", (dir / "own").c_str(), 1);
  EXPECT_EQ(pulse_servers_to_try(no_system), Words{"unix:" + (dir / "own" / "native").string()});
  ::setenv("PULSE_RUNTIME_PATH", (dir / "rt").c_str(), 1);
  EXPECT_EQ(pulse_servers_to_try(no_system), Words{rt});

  // With a socket in the runtime folders, PULSE_SERVER's words alone.
  std::string many;
  Words sixteen;
  for (int i = 0; i < 16; ++i) {
    sixteen.push_back("unix:" + (dir / ("missing" + std::to_string(i))).string());
    many += sixteen.back() + " ";
  }
  const struct {
    std::string value;
    Words tried;
  } cases[] = {
      {"tcp:127.0.0.1:4713", {"tcp:127.0.0.1:4713"}},
      {"unix:" + (dir / "server").string(), {"unix:" + (dir / "server").string()}},  // not writable: it fails as named
      {(dir / "server").string(), {(dir / "server").string()}},
      {"\t tcp:127.0.0.1:9  unix:" + (dir / "missing").string() + "\n" + (dir / "own" / "native").string() +
           " {0123abcd}tcp6:[::1]:4713 otherhost\r",
       {"tcp:127.0.0.1:9", "unix:" + (dir / "missing").string(), (dir / "own" / "native").string(),
        "{0123abcd}tcp6:[::1]:4713", "otherhost"}},
      // Only the first 16 words are read.
      {many + (dir / "own" / "native").string(), sixteen},
      // A value of white space alone names no server.
      {" \t ", {rt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ::setenv("PULSE_SERVER", c.value.c_str(), 1);
    EXPECT_EQ(pulse_servers_to_try(no_system), c.tried);
  }
}

// client.conf's default-server is found and read as libpulse finds and
// reads it: which file (the named one, the user's, the system's) and its
// ".d" folder, the last assignment, and the lines at which libpulse stops
// reading a file; a hostile file is read within its bounds and never hangs.
TEST(ClientConf, DefaultServerIsTakenFromTheFileLibpulseReadsAsItReadsIt) {
  Env env;
  const bv::testing::TempDir temp("bv-conf");
  const fs::path& dir = temp.path();
  const std::string long_value(5000, 'x');
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // below the folder
    std::vector<std::pair<const char*, std::string>> env;    // "" unsets; "@" is the folder
    std::optional<std::string> server;
  };
  const std::string sys = "etc/client.conf";
  const std::vector<Case> cases = {
      {"the system's file", {{sys, "default-server = unix:/a\n"}}, {}, "unix:/a"},
      {"the system's folder after it, by name, .conf only",
       {{sys, "default-server = unix:/a\n"},
        {"etc/client.conf.d/20-b.conf", "default-server = unix:/b\n"},
        {"etc/client.conf.d/10-c.conf", "default-server = unix:/c\n"},
        {"etc/client.conf.d/30-d.txt", "default-server = unix:/d\n"}},
       {},
       "unix:/b"},
      {"the user's ~/.config file over the system's",
       {{sys, "default-server = unix:/a\n"}, {"home/.config/pulse/client.conf", "default-server=tcp:127.0.0.1:4713"}},
       {},
       "tcp:127.0.0.1:4713"},
      {"~/.config's file, whatever XDG_CONFIG_HOME says",
       {{"home/.config/pulse/client.conf", "default-server = unix:/a\n"},
        {"xdg/pulse/client.conf", "default-server = unix:/x\n"}},
       {{"XDG_CONFIG_HOME", "@/xdg"}},
       "unix:/a"},
      {"~/.pulse's file first",
       {{"home/.pulse/client.conf", "default-server = unix:/p\n"},
        {"home/.config/pulse/client.conf", "default-server = unix:/a\n"}},
       {},
       "unix:/p"},
      {"a user's file that names none: the system's is not read",
       {{sys, "default-server = unix:/a\n"}, {"home/.config/pulse/client.conf", "autospawn = no\n"}},
       {},
       std::nullopt},
      {"PULSE_CONFIG_PATH's file",
       {{sys, "default-server = unix:/a\n"}, {"cfg/client.conf", "default-server = unix:/c\n"}},
       {{"PULSE_CONFIG_PATH", "@/cfg"}},
       "unix:/c"},
      {"the file PULSE_CLIENTCONFIG names, and its folder",
       {{"home/.config/pulse/client.conf", "default-server = unix:/a\n"},
        {"named.conf", "default-server = unix:/n\n"},
        {"named.conf.d/1.conf", "default-server = unix:/n1 unix:/n2\n"}},
       {{"PULSE_CLIENTCONFIG", "@/named.conf"}},
       "unix:/n1 unix:/n2"},
      {"a file PULSE_CLIENTCONFIG names that is missing stands for all",
       {{sys, "default-server = unix:/a\n"}, {"home/.config/pulse/client.conf", "default-server = unix:/u\n"}},
       {{"PULSE_CLIENTCONFIG", "@/missing.conf"}},
       std::nullopt},
      {"white space, comments, sections",
       {{sys, "\n  ; a comment\n[General]\n\t default-server   =  tcp:host:4713  unix:/b   # why\n"}},
       {},
       "tcp:host:4713  unix:/b"},
      {"a ';' ends the value", {{sys, "default-server = unix:/a;unix:/b\n"}}, {}, "unix:/a"},
      {"the last assignment, and an empty one names none",
       {{sys, "default-server = unix:/a\ndefault-server = unix:/b\n"},
        {"etc/client.conf.d/1.conf", "default-server = unix:/c\ndefault-server =\n"}},
       {},
       std::nullopt},
      {"the known keys and values before it",
       {{sys, "autospawn = no\nenable-shm = Yes\nshm-size-bytes = 0x10000\ncookie-file = /c\ndefault-server = unix:/a\n"}},
       {},
       "unix:/a"},
      {"an unknown key ends the file's reading, not its folder's",
       {{sys, "default-server = unix:/a\nno-such-key = 1\ndefault-server = unix:/b\n"},
        {"etc/client.conf.d/1.conf", "bad line\ndefault-server = unix:/c\n"}},
       {},
       "unix:/a"},
      {"a value that is no boolean ends it", {{sys, "autospawn = maybe\ndefault-server = unix:/a\n"}}, {}, std::nullopt},
      {"a size with a sign ends it", {{sys, "shm-size-bytes = -1\ndefault-server = unix:/a\n"}}, {}, std::nullopt},
      {"a line without '=' ends it", {{sys, "default-server unix:/a\ndefault-server = unix:/b\n"}}, {}, std::nullopt},
      {"a properties section ends it", {{sys, "[Properties]\ndefault-server = unix:/a\n"}}, {}, std::nullopt},
      {"a section header with a space after it ends it", {{sys, "[General] \ndefault-server = unix:/a\n"}}, {}, std::nullopt},
      {"an include beside the file",
       {{sys, ".include more.conf\n"}, {"etc/more.conf", "default-server = unix:/m\n"}},
       {},
       "unix:/m"},
      {"a file that includes itself ends", {{sys, "default-server = unix:/a\n.include client.conf\n"}}, {}, "unix:/a"},
      {"a line past 4095 bytes reads on as a line of its own",
       {{sys, "default-server = " + long_value + "\n"}},
       {},
       std::string(4095 - 17, 'x')},
      {"a NUL byte ends the line", {{sys, std::string("default-server = unix:/a\0junk\n", 30)}}, {}, "unix:/a"},
      {"nothing past 64 KiB is read",
       {{sys, std::string(70 * 1024, '#') + "\ndefault-server = unix:/a\n"}},
       {},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    for (const char* sub : {"etc", "home", "xdg", "cfg", "named.conf", "named.conf.d"}) {
      fs::remove_all(dir / sub, ec);
    }
    fs::create_directories(dir / "etc");
    fs::create_directories(dir / "home");
    for (const auto& [path, text] : c.files) {
      fs::create_directories((dir / path).parent_path());
      std::ofstream(dir / path, std::ios::binary) << text;
    }
    ::unsetenv("PULSE_CLIENTCONFIG");
    ::unsetenv("PULSE_CONFIG_PATH");
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", (dir / "home").c_str(), 1);
    for (const auto& [name, value] : c.env) {
      std::string v = value;
      if (v.starts_with('@')) v = dir.string() + v.substr(1);
      ::setenv(name, v.c_str(), 1);
    }
    EXPECT_EQ(client_conf_default_server(dir / sys), c.server);
  }

  // A FIFO where the file should be is never opened for reading: it would
  // hold the connect until something wrote to it.
  std::error_code ec;
  fs::remove_all(dir / "etc", ec);
  ASSERT_EQ(::mkfifo((dir / "fifo.conf").c_str(), 0600), 0);
  ::setenv("PULSE_CLIENTCONFIG", (dir / "fifo.conf").c_str(), 1);
  EXPECT_EQ(client_conf_default_server(dir / sys), std::nullopt);
}

// A client.conf at every bound of its reading (64 files of 64 KiB through
// its includes, each line a yes the locale's expression grants) is read to
// its last file in a few tenths of a second of the reader's own time: it is read
// again at each connect, every quarter second while a server is away.
TEST(ClientConf, AFileAtEveryBoundIsReadToItsEndInAFewTenthsOfASecond) {
  Env env;
  const bv::testing::TempDir temp("bv-conf");
  const fs::path& dir = temp.path();
  // "^[yY]" in the C locale: no word of libpulse's own, so the expression decides.
  const std::string line = "autospawn = yx\n";
  const auto body = [&](std::size_t room) {
    std::string text;
    while (text.size() + line.size() <= room) text += line;
    return text;
  };
  std::string top;
  for (int i = 1; i < 64; ++i) top += ".include f" + std::to_string(i) + ".conf\n";
  std::ofstream(dir / "client.conf", std::ios::binary) << top << body(64 * 1024 - top.size());
  const std::string last = "default-server = unix:/last\n";
  for (int i = 1; i < 64; ++i) {
    std::ofstream(dir / ("f" + std::to_string(i) + ".conf"), std::ios::binary)
        << body(64 * 1024 - (i == 63 ? last.size() : 0)) << (i == 63 ? last : "");
  }
  ::setenv("PULSE_CLIENTCONFIG", (dir / "client.conf").c_str(), 1);
  // The thread's own CPU time, which a loaded machine does not stretch much.
  const auto cpu_now = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  const auto began = cpu_now();
  EXPECT_EQ(client_conf_default_server(dir / "none.conf"), "unix:/last");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(cpu_now() - began);
  std::cout << "a client.conf at its bounds read in " << took.count() << " ms\n";
  EXPECT_LT(took, std::chrono::milliseconds(400));
}

// client.conf's server is tried, alone, where PULSE_SERVER names none, and
// before the runtime folders' socket, as libpulse's clients try it.
TEST(PulseServersToTry, ClientConfsServerBeforeTheRuntimeFoldersSocketAndAfterPulseServer) {
  Env env;
  const bv::testing::TempDir temp("bv-conf");
  const fs::path& dir = temp.path();
  // Nor does the system-wide server answer there.
  const fs::path no_system = dir / "no-system-server";
  fs::create_directories(dir / "rt" / "pulse");
  ::close(listen_at((dir / "rt" / "pulse" / "native").string()));
  ::setenv("XDG_RUNTIME_DIR", (dir / "rt").c_str(), 1);
  std::ofstream(dir / "client.conf") << "default-server = tcp:127.0.0.1:9 unix:/elsewhere\n";
  using Words = std::vector<std::string>;
  EXPECT_EQ(pulse_servers_to_try(no_system), Words{"unix:" + (dir / "rt" / "pulse" / "native").string()});
  ::setenv("PULSE_CLIENTCONFIG", (dir / "client.conf").c_str(), 1);
  EXPECT_EQ(pulse_servers_to_try(no_system), (Words{"tcp:127.0.0.1:9", "unix:/elsewhere"}));
  ::setenv("PULSE_SERVER", " \t", 1);
  EXPECT_EQ(pulse_servers_to_try(no_system), (Words{"tcp:127.0.0.1:9", "unix:/elsewhere"}));
  ::setenv("PULSE_SERVER", "unix:/named", 1);
  EXPECT_EQ(pulse_servers_to_try(no_system), Words{"unix:/named"});
}

// With no server named, the system-wide server's socket is tried after the
// runtime folders' one, as libpulse's clients try it; a server named is
// tried alone.
TEST(PulseServersToTry, TheSystemWideServersSocketAfterTheRuntimeFoldersOne) {
  Env env;
  const bv::testing::TempDir temp("bv-system");
  const fs::path& dir = temp.path();
  fs::create_directories(dir / "system");
  fs::create_directories(dir / "rt" / "pulse");
  const fs::path system = dir / "system" / "native";
  using Words = std::vector<std::string>;
  std::ofstream(system.string()) << "";
  EXPECT_EQ(pulse_servers_to_try(system), Words{}) << "a regular file is no socket";
  fs::remove(system);
  ::close(listen_at(system.string()));
  EXPECT_EQ(pulse_servers_to_try(system), Words{"unix:" + system.string()});
  ::close(listen_at((dir / "rt" / "pulse" / "native").string()));
  ::setenv("XDG_RUNTIME_DIR", (dir / "rt").c_str(), 1);
  EXPECT_EQ(pulse_servers_to_try(system),
            (Words{"unix:" + (dir / "rt" / "pulse" / "native").string(), "unix:" + system.string()}));
  std::ofstream(dir / "client.conf") << "default-server = unix:/configured\n";
  ::setenv("PULSE_CLIENTCONFIG", (dir / "client.conf").c_str(), 1);
  EXPECT_EQ(pulse_servers_to_try(system), Words{"unix:/configured"});
  ::setenv("PULSE_SERVER", "unix:/named", 1);
  EXPECT_EQ(pulse_servers_to_try(system), Words{"unix:/named"});
}

// Sets (or, with none, deletes) the PULSE_SERVER property of a display's
// root window, as a session's sound server does; whether the display took it.
bool set_root_pulse_server(const std::string& display, const std::optional<std::string>& value) {
  int screen = 0;
  xcb_connection_t* conn = xcb_connect(display.c_str(), &screen);
  const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> own(conn, &xcb_disconnect);
  if (conn == nullptr || xcb_connection_has_error(conn) != 0) return false;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
  const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
      xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, 12, "PULSE_SERVER"), nullptr), &std::free);
  if (!atom) return false;
  const xcb_void_cookie_t done =
      value ? xcb_change_property_checked(conn, XCB_PROP_MODE_REPLACE, root, atom->atom, XCB_ATOM_STRING, 8,
                                          static_cast<std::uint32_t>(value->size()), value->data())
            : xcb_delete_property_checked(conn, root, atom->atom);
  xcb_generic_error_t* error = xcb_request_check(conn, done);
  std::free(error);
  return error == nullptr;
}

// The X display's PULSE_SERVER is taken over client.conf's server and under
// PULSE_SERVER's, as libpulse's clients take it; a display that is gone
// names none.
TEST(PulseServersToTry, TheXDisplaysServerOverClientConfsAndUnderPulseServer) {
  Env env;
  const bv::testing::TempDir temp("bv-x11");
  const fs::path& dir = temp.path();
  const fs::path no_system = dir / "no-system-server";
  bv::testing::OwnXDisplay x(64, 64);
  ASSERT_TRUE(x.ready());
  using Words = std::vector<std::string>;
  ::setenv("DISPLAY", x.name().c_str(), 1);
  EXPECT_EQ(pulse_servers_to_try(no_system), Words{});
  ASSERT_TRUE(set_root_pulse_server(x.name(), "tcp:127.0.0.1:9 unix:/displayed"));
  EXPECT_EQ(pulse_servers_to_try(no_system), (Words{"tcp:127.0.0.1:9", "unix:/displayed"}));
  std::ofstream(dir / "client.conf") << "default-server = unix:/configured\n";
  ::setenv("PULSE_CLIENTCONFIG", (dir / "client.conf").c_str(), 1);
  EXPECT_EQ(pulse_servers_to_try(no_system), (Words{"tcp:127.0.0.1:9", "unix:/displayed"}));
  ASSERT_TRUE(set_root_pulse_server(x.name(), " \t"));
  EXPECT_EQ(pulse_servers_to_try(no_system), Words{"unix:/configured"}) << "a value of spaces names none";
  ASSERT_TRUE(set_root_pulse_server(x.name(), "unix:/displayed"));
  ::setenv("PULSE_SERVER", "unix:/named", 1);
  EXPECT_EQ(pulse_servers_to_try(no_system), Words{"unix:/named"});
  ::unsetenv("PULSE_SERVER");
  x.end();
  EXPECT_EQ(pulse_servers_to_try(no_system), Words{"unix:/configured"});
}

// The threads of this process.
std::size_t own_threads() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator{}));
}

// A display that takes each connection and never answers it holds one
// thread of the look at most, however often the sound server is chosen
// meanwhile, and the choices after the first wait no longer than its bound.
TEST(PulseServersToTry, AnXDisplayThatNeverAnswersHoldsOneThreadAtMost) {
  Env env;
  // An X display over TCP is port 6000 plus its number.
  int fd = -1;
  int number = -1;
  for (int n = 100; n < 900 && fd < 0; ++n) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(6000 + n));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 64) == 0) {
      number = n;
    } else {
      ::close(fd);
      fd = -1;
    }
  }
  ASSERT_GE(fd, 0);
  ::setenv("DISPLAY", ("127.0.0.1:" + std::to_string(number)).c_str(), 1);
  const std::size_t before = own_threads();
  constexpr auto kBound = std::chrono::seconds(2);
  EXPECT_EQ(x11_pulse_server(kBound), std::nullopt);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 7; ++i) EXPECT_EQ(x11_pulse_server(kBound), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kBound) << "the later choices wait out no bound of their own";
  EXPECT_LE(own_threads(), before + 1);
  // The display going ends the look that waited on it: its connections,
  // never taken, are refused.
  ::close(fd);
  EXPECT_TRUE(bv::testing::poll_until([&] { return own_threads() <= before; }, std::chrono::steady_clock::now() + std::chrono::seconds(10)));
}

// A server PULSE_SERVER names by its TCP address alone is the one recorded
// from, as libpulse's other clients (the page, pactl, ALSA's plugin) take
// it, though another server's socket is in the runtime folder.
TEST(OpenPulseHost, TakesTheServerPulseServerNamesByTCPAddressOverTheRuntimeFoldersSocket) {
  Env env;
  bv::testing::PulseDaemon named;
  bv::testing::PulseDaemon other;
  ASSERT_TRUE(named.start()) << named.log();
  ASSERT_TRUE(other.start()) << other.log();
  ASSERT_TRUE(named.pactl("load-module module-null-sink sink_name=bv_named_sink").ok) << named.log();
  const int port = load_tcp_listener(named);
  ASSERT_NE(port, 0) << named.log();
  // The other daemon's socket is its runtime folder's "native".
  ::setenv("PULSE_RUNTIME_PATH", other.dir().c_str(), 1);
  ::setenv("PULSE_SERVER", ("tcp:127.0.0.1:" + std::to_string(port)).c_str(), 1);
  const auto lists_named_sink = [](const HostPtr& host) {
    auto devices = host->devices();
    return devices && std::any_of(devices->begin(), devices->end(), [](const DevicePtr& d) {
             auto id = d->id();
             return id && id->name == "bv_named_sink";
           });
  };
  auto host = open_pulse_host();
  ASSERT_TRUE(host) << host.error().text();
  EXPECT_TRUE(lists_named_sink(*host)) << "recorded from the runtime folder's server";
  const HostPtr chosen = default_host();
  ASSERT_TRUE(chosen && chosen->kind() == HostKind::Pulse);
  EXPECT_TRUE(lists_named_sink(chosen));
}

TEST(OpenPulseHost, NoServerOrSilentServerFallsBackWithinTheDeadline) {
  Env env;
  const bv::testing::TempDir temp("bv-silent");
  const fs::path& dir = temp.path();
  std::ofstream((dir / "asound.conf").string()) << "pcm.!default { type null }\n";
  ::setenv("ALSA_CONFIG_PATH", (dir / "asound.conf").c_str(), 1);
  auto none = open_pulse_host();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "PulseAudio is not available");
  EXPECT_EQ(default_host()->kind(), HostKind::Alsa);

  const std::string sock = (dir / "native").string();
  const int fd = listen_at(sock);
  ::setenv("PULSE_SERVER", ("unix:" + sock).c_str(), 1);
  const auto began = std::chrono::steady_clock::now();
  auto silent = open_pulse_host();
  const auto waited = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().text(), "PulseAudio is not available: connection timed out");
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  EXPECT_LT(waited, std::chrono::milliseconds(4000));
  ::close(fd);
}

// A server named only by its TCP address in PULSE_SERVER, with no socket to
// be found or before a socket in its list, is the PulseAudio host's own (under
// its connect deadline), as libpulse's other clients take it.
TEST(OpenPulseHost, TakesAServerNamedByItsTCPAddressWhereNoSocketIsFound) {
  Env env;
  bv::testing::PulseDaemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  const int port = load_tcp_listener(daemon);
  ASSERT_NE(port, 0) << daemon.log();
  const bv::testing::TempDir temp("bv-tcp");
  const std::string silent = (temp.path() / "native").string();
  const int silent_fd = listen_at(silent);
  const std::string tcp = "tcp:127.0.0.1:" + std::to_string(port);
  const auto [silent_tcp_fd, silent_port] = listen_tcp();
  // The second: a socket that never answers, named after the TCP address, is
  // not tried before it (libpulse's other clients take the TCP server). The
  // third: a TCP server that never answers, named before the daemon's socket,
  // which is tried alone once the list has timed out.
  for (const auto& named : {"unix:" + daemon.socket_path() + ".gone " + tcp, tcp + " unix:" + silent,
                            "tcp:127.0.0.1:" + std::to_string(silent_port) + " unix:" + daemon.socket_path()}) {
    SCOPED_TRACE(named);
    ::setenv("PULSE_SERVER", named.c_str(), 1);
    auto host = open_pulse_host();
    ASSERT_TRUE(host) << host.error().text();
    auto devices = (*host)->devices();
    ASSERT_TRUE(devices) << devices.error().text();
    const bool pipe_listed = std::any_of(devices->begin(), devices->end(), [&](const DevicePtr& d) {
      auto id = d->id();
      return id && id->name == bv::testing::PulseDaemon::kPipeSource;
    });
    EXPECT_TRUE(pipe_listed);
    EXPECT_EQ(default_host()->kind(), HostKind::Pulse);
  }
  ::close(silent_fd);
  ::close(silent_tcp_fd);
}

// A server PULSE_SERVER names by its TCP address that answers after our
// connect gave up: ALSA's pulse plugin still reaches it, and the microphone
// records, on a later attempt where ALSA's open outlasts its deadline too.
TEST(DefaultHost, RecordsThroughALSAFromATCPServerThatAnswersLate) {
  Env env;
  bv::testing::PulseDaemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  const int port = load_tcp_listener(daemon);
  ASSERT_NE(port, 0) << daemon.log();
  const bv::testing::TempDir temp("bv-late");
  const std::string conf = (temp.path() / "asound.conf").string();
  const std::vector<std::chrono::milliseconds> delays = {std::chrono::milliseconds(2500),
                                                         std::chrono::milliseconds(3500)};
  {
    std::ofstream out(conf);
    out << "pcm.!default { type pulse }\n";
    for (const auto delay : delays) out << listed_pcm("bv_late_" + std::to_string(delay.count()), "type pulse");
  }
  ::setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
  for (const auto delay : delays) {
    SCOPED_TRACE(delay.count());
    LateForwarder late(port, delay);
    ::setenv("PULSE_SERVER", ("tcp:127.0.0.1:" + std::to_string(late.port())).c_str(), 1);
    const HostPtr host = default_host();
    ASSERT_TRUE(host && host->kind() == HostKind::Alsa);
    const DevicePtr device = alsa_device(host, "bv_late_" + std::to_string(delay.count()));
    ASSERT_NE(device, nullptr);
    // As the capture does: its configuration, then a stream, again until both come.
    std::unique_ptr<Stream> stream;
    std::string why;
    const auto opened = [&] {
      auto config = device->default_input_config();
      if (!config) {
        why = config.error().text();
        return false;
      }
      StreamConfig wanted;
      wanted.channels = config->channels;
      wanted.sample_rate = config->sample_rate;
      auto built = device->build_input_stream(wanted, [](auto, auto&) {}, [](auto) {});
      if (!built) why = built.error().text();
      if (built) stream = std::move(*built);
      return stream != nullptr;
    };
    ASSERT_TRUE(bv::testing::poll_until(opened, std::chrono::steady_clock::now() + std::chrono::seconds(60))) << why;
    EXPECT_TRUE(stream->play());
    stream.reset();
  }
}

// ALSA's default is refused only where our connect to a socket we found timed
// out (a server that accepts and never answers) and that default is the pulse
// plugin with no server or fallback of its own, which would wait on the same
// server without a deadline. Any other failure takes ALSA as before: the
// plugin may reach a server we never look for, or opens its fallback.
TEST(DefaultHost, IsNoneOnlyWhereTheServerNeverAnswersAndALSAsDefaultIsThePulsePluginAlone) {
  // ClientConf: no socket of ours, a client.conf naming a socket left with
  // nobody listening (a server libpulse and the plugin find, we do not).
  // TcpSilent: PULSE_SERVER names a TCP listener on 127.0.0.1 that never
  // answers, with no socket of ours. BarePath, List: the silent socket named
  // as a bare path, or second in a list after a missing one.
  enum class Socket { None, Silent, Left, Tcp, ClientConf, TcpSilent, BarePath, List };
  struct Case {
    const char* what;
    const char* asound;
    Socket socket;
    bool alsa;
  };
  const std::vector<Case> cases = {
      {"a server that never answers, the pulse plugin as default", "pcm.!default { type pulse }", Socket::Silent,
       false},
      {"a server that never answers, a null default", "pcm.!default { type null }", Socket::Silent, true},
      {"a socket left with nobody listening, a null default", "pcm.!default { type null }", Socket::Left, true},
      {"a socket left with nobody listening (refused), the pulse plugin as default", "pcm.!default { type pulse }",
       Socket::Left, true},
      {"no socket (a server between two lives), the pulse plugin as default", "pcm.!default { type pulse }",
       Socket::None, true},
      {"no socket, a null default", "pcm.!default { type null }", Socket::None, true},
      {"a server named by a TCP address that refuses, the pulse plugin as default", "pcm.!default { type pulse }",
       Socket::Tcp, true},
      {"a server named by a TCP address that never answers, the pulse plugin as default",
       "pcm.!default { type pulse }", Socket::TcpSilent, true},
      {"a server named by a TCP address that never answers, a null default", "pcm.!default { type null }",
       Socket::TcpSilent, true},
      {"a server named by a bare path that never answers, the pulse plugin as default",
       "pcm.!default { type pulse }", Socket::BarePath, false},
      {"a server second in a list that never answers, the pulse plugin as default", "pcm.!default { type pulse }",
       Socket::List, false},
      {"a server named only in client.conf, the pulse plugin as default", "pcm.!default { type pulse }",
       Socket::ClientConf, true},
      {"the pulse plugin with a server of its own, no socket",
       "pcm.!default { type pulse server \"unix:/nonexistent/pulse/native\" }", Socket::None, true},
      {"the pulse plugin with a server of its own, beside one that never answers",
       "pcm.!default { type pulse server \"unix:/nonexistent/pulse/native\" }", Socket::Silent, true},
      {"the pulse plugin with a fallback, no socket",
       "pcm.!default { type pulse fallback \"card\" }\npcm.card { type null }", Socket::None, true},
      {"the pulse plugin with a fallback, a socket left with nobody listening",
       "pcm.!default { type pulse fallback \"card\" }\npcm.card { type null }", Socket::Left, true},
      {"the pulse plugin with a fallback, beside a server that never answers",
       "pcm.!default { type pulse fallback \"card\" }\npcm.card { type null }", Socket::Silent, true},
      {"the pulse plugin behind a plug and hooks",
       "pcm.!default { type plug slave.pcm \"mid\" }\npcm.mid { type hooks slave.pcm { type pulse } }",
       Socket::Silent, false},
      {"the pulse plugin behind a named slave",
       "pcm_slave.s { pcm \"p\" }\npcm.p { type pulse }\npcm.!default { type dsnoop ipc_key 1 slave s }",
       Socket::Silent, false},
      {"the pulse plugin behind a string definition with arguments",
       "pcm.plug { @args [ SLAVE ] @args.SLAVE { type string } type plug slave.pcm $SLAVE }\n"
       "pcm.pulse { type pulse }\npcm.!default \"plug:pulse\"",
       Socket::Silent, false},
      {"an asym whose capture is not the pulse plugin",
       "pcm.!default { type asym playback.pcm { type pulse } capture.pcm { type null } }", Socket::Silent, true},
      {"an asym whose capture is the pulse plugin",
       "pcm.!default { type asym playback.pcm { type null } capture.pcm { type pulse } }", Socket::Silent, false},
  };
  Env env;
  const bv::testing::TempDir temp("bv-silent");
  const std::string sock = (temp.path() / "native").string();
  int n = 0;
  for (const auto& c : cases) {
    // A file of its own each time, so that ALSA reads it afresh.
    const std::string conf = (temp.path() / ("asound" + std::to_string(n++) + ".conf")).string();
    std::ofstream(conf) << c.asound << "\n";
    ::setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
    int fd = -1;
    if (c.socket == Socket::Tcp) ::setenv("PULSE_SERVER", "tcp:127.0.0.1:9", 1);
    if (c.socket == Socket::ClientConf) {
      ::close(listen_at(sock));
      const std::string client = (temp.path() / "client.conf").string();
      std::ofstream(client) << "default-server = unix:" << sock << "\n";
      ::setenv("PULSE_CLIENTCONFIG", client.c_str(), 1);
    }
    if (c.socket == Socket::Silent || c.socket == Socket::Left) {
      fd = listen_at(sock);
      ::setenv("PULSE_SERVER", ("unix:" + sock).c_str(), 1);
      if (c.socket == Socket::Left) ::close(std::exchange(fd, -1));
    }
    if (c.socket == Socket::TcpSilent) {
      int port = 0;
      std::tie(fd, port) = listen_tcp();
      ::setenv("PULSE_SERVER", ("tcp:127.0.0.1:" + std::to_string(port)).c_str(), 1);
    }
    if (c.socket == Socket::BarePath || c.socket == Socket::List) {
      fd = listen_at(sock);
      const std::string named = c.socket == Socket::List ? "unix:" + sock + ".gone " + sock : sock;
      ::setenv("PULSE_SERVER", named.c_str(), 1);
    }
    const auto began = std::chrono::steady_clock::now();
    const HostPtr host = default_host();
    const auto waited = std::chrono::steady_clock::now() - began;
    if (c.alsa) {
      EXPECT_TRUE(host && host->kind() == HostKind::Alsa) << c.what;
    } else {
      EXPECT_EQ(host, nullptr) << c.what << ": " << static_cast<int>(host->kind());
    }
    EXPECT_LT(waited, std::chrono::milliseconds(4000)) << c.what;
    if (fd >= 0) ::close(fd);
    fs::remove(sock);
    ::unsetenv("PULSE_SERVER");
    ::unsetenv("PULSE_CLIENTCONFIG");
  }
}

// ALSA's pulse plugin meeting a server that accepts and never answers, where
// the host choice took ALSA: the server came back from a restart after our
// connect found no socket, or a TCP server only the plugin tried. Its open
// waits without a deadline of its own; ours gives up and the call returns.
TEST(AlsaHost, ThePulsePluginBesideAServerThatNeverAnswersHoldsNoCallPastItsDeadline) {
  enum class Server { SocketAfterTheChoice, Tcp };
  Env env;
  const bv::testing::TempDir temp("bv-plugin");
  const std::string conf = (temp.path() / "asound.conf").string();
  std::ofstream(conf) << "pcm.!default { type pulse }\n"
                      << listed_pcm("bv_plugin_socket", "type pulse") << listed_pcm("bv_plugin_tcp", "type pulse");
  ::setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
  for (const auto server : {Server::SocketAfterTheChoice, Server::Tcp}) {
    SCOPED_TRACE(server == Server::Tcp ? "a TCP server" : "a socket back after the choice");
    const std::string sock = (temp.path() / "native").string();
    HostPtr host;
    int fd = -1;
    if (server == Server::SocketAfterTheChoice) {
      ::setenv("PULSE_SERVER", ("unix:" + sock).c_str(), 1);
      host = default_host();
      fd = listen_at(sock);
    } else {
      int port = 0;
      std::tie(fd, port) = listen_tcp();
      ::setenv("PULSE_SERVER", ("tcp:127.0.0.1:" + std::to_string(port)).c_str(), 1);
      host = open_alsa_host();
    }
    ASSERT_TRUE(host && host->kind() == HostKind::Alsa);
    const DevicePtr device = alsa_device(host, server == Server::Tcp ? "bv_plugin_tcp" : "bv_plugin_socket");
    ASSERT_NE(device, nullptr);
    std::optional<std::expected<InputConfig, DeviceError>> config;
    std::optional<std::expected<std::unique_ptr<Stream>, DeviceError>> stream;
    {
      Call ask([&] { config = device->default_input_config(); });
      Call build([&] { stream = device->build_input_stream(mono(), [](auto, auto&) {}, [](auto) {}); });
      // Both calls meet the server that never answers (nothing an earlier
      // call left answers them), so each is held until its deadline.
      EXPECT_FALSE(ask.returned_within(std::chrono::milliseconds(2500))) << "the configuration was not asked for";
      EXPECT_FALSE(build.returned_within(std::chrono::milliseconds(0))) << "the stream was not opened";
      EXPECT_TRUE(ask.returned_within(kHeldCallLimit)) << "the default configuration was asked for without a deadline";
      EXPECT_TRUE(build.returned_within(kHeldCallLimit)) << "the stream was opened without a deadline";
      // The server goes: whatever still waits on it fails and returns.
      ::close(fd);
    }
    EXPECT_FALSE(config && *config);
    EXPECT_FALSE(stream && *stream);
    fs::remove(sock);
    // Once the held calls have returned the device is tried again, and with
    // no server there the plugin fails at once with its own error.
    const auto gone = [&] {
      auto again = device->default_input_config();
      if (again || again.error().text() == "ALSA device did not answer in time") return false;
      auto rebuilt = device->build_input_stream(mono(), [](auto, auto&) {}, [](auto) {});
      return !rebuilt && rebuilt.error().text() != "ALSA device did not answer in time";
    };
    EXPECT_TRUE(bv::testing::poll_until(gone, std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  }
}

// A PCM whose calls the device holds (the file plugin reading a FIFO: its
// open waits for a writer, each read for data), as a sound server's plugin
// holds them beside a server that does not answer. Opening gives up at its
// deadline, and dropping a stream held in a read returns without waiting on
// it; the held threads end once the FIFO lets them go.
TEST(AlsaHost, CallsTheDeviceHoldsReturnByTheirDeadlineAndADropDoesNotWaitOnARead) {
  Env env;
  const bv::testing::TempDir temp("bv-held");
  const std::string fifo = (temp.path() / "in").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string conf = (temp.path() / "asound.conf").string();
  std::ofstream(conf) << listed_pcm("bv_fifo", "type file slave.pcm { type null } file \"/dev/null\" infile \"" +
                                                   fifo + "\" format \"raw\"");
  ::setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
  const DevicePtr device = alsa_device(open_alsa_host(), "bv_fifo");
  ASSERT_NE(device, nullptr);
  const StreamConfig config = mono();
  struct Fd {
    int fd = -1;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  } writer;
  {
    // Nobody writes the FIFO: each open is held.
    std::optional<std::expected<InputConfig, DeviceError>> asked;
    std::optional<std::expected<std::unique_ptr<Stream>, DeviceError>> built;
    {
      Call ask([&] { asked = device->default_input_config(); });
      Call build([&] { built = device->build_input_stream(config, [](auto, auto&) {}, [](auto) {}); });
      EXPECT_TRUE(ask.returned_within(kHeldCallLimit)) << "the default configuration was asked for without a deadline";
      EXPECT_TRUE(build.returned_within(kHeldCallLimit)) << "the stream was opened without a deadline";
      writer.fd = ::open(fifo.c_str(), O_RDWR);  // lets the held opens go
    }
    ASSERT_GE(writer.fd, 0);
    EXPECT_FALSE(asked && *asked);
    EXPECT_FALSE(built && *built);
  }
  // A writer that writes nothing: the held calls answer late and close their
  // PCMs, and the device opens again. The stream plays, and its reads wait.
  std::string why;
  const auto answered = [&] {
    auto again = device->default_input_config();
    if (!again) why = again.error().text();
    return again.has_value();
  };
  ASSERT_TRUE(bv::testing::poll_until(answered, std::chrono::steady_clock::now() + std::chrono::seconds(30))) << why;
  std::unique_ptr<Stream> stream;
  const auto opened = [&] {
    auto built = device->build_input_stream(config, [](auto, auto&) {}, [](auto) {});
    if (!built) why = built.error().text();
    if (built) stream = std::move(*built);
    return stream != nullptr;
  };
  ASSERT_TRUE(bv::testing::poll_until(opened, std::chrono::steady_clock::now() + std::chrono::seconds(30))) << why;
  ASSERT_TRUE(stream->play());
  {
    Call drop([&] { stream.reset(); });
    EXPECT_TRUE(drop.returned_within(kHeldCallLimit)) << "dropping the stream waited on a held read";
    // Data lets the read go, and with it the stream's thread.
    const std::vector<char> zeros(16384);
    EXPECT_EQ(::write(writer.fd, zeros.data(), zeros.size()), static_cast<ssize_t>(zeros.size()));
  }
  // That thread has ended once the device opens again. The last stream, never
  // played, closes its PCM before its drop returns.
  ASSERT_TRUE(bv::testing::poll_until(opened, std::chrono::steady_clock::now() + std::chrono::seconds(30))) << why;
  stream.reset();
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::audio_device

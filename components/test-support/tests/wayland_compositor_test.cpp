// A compositor of the tests' own is ready only once the connection that
// found it listening is gone, accepted and let go, so the clients it counts
// are the test's own from the first moment.
#include "test-support/wayland_compositor.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bv::testing {
namespace {
namespace BV_UNITY_ID {

// The compositor this process's main thread started, once it runs (0 until
// then), as the kernel lists the thread's children: one file, read at once.
pid_t compositor_child() {
  const std::string task = "/proc/" + std::to_string(::getpid()) + "/task/" + std::to_string(::getpid());
  std::ifstream children(task + "/children");
  for (pid_t pid = 0; children >> pid;) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "weston") return pid;
  }
  return 0;
}

// Every connection under `path` but the listening socket, accepted or not.
int connections_under(const std::string& path) {
  std::ifstream in("/proc/net/unix");
  std::string line;
  std::getline(in, line);
  int count = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, refs, protocol, flags, type, state, inode, name;
    fields >> slot >> refs >> protocol >> flags >> type >> state >> inode >> name;
    if (name == path && flags != "00010000") ++count;
  }
  return count;
}

// The runtime folder of the compositor `pid`, from its environment.
std::filesystem::path runtime_dir_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
  const std::string key = "XDG_RUNTIME_DIR=";
  for (std::string var; std::getline(in, var, '\0');)
    if (var.starts_with(key)) return var.substr(key.size());
  return {};
}

// The events of one read of inotify descriptor `fd` (none after `wait_ms`
// with nothing to read): the watch, what happened, and the name.
struct Created {
  int watch;
  std::uint32_t mask;
  std::string name;
};
std::vector<Created> created(int fd, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  std::vector<Created> events;
  if (::poll(&p, 1, wait_ms) <= 0) return events;
  alignas(inotify_event) char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  for (ssize_t at = 0; n > 0 && at < n;) {
    const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
    if (e->len > 0) events.push_back({e->wd, e->mask, e->name});
    at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
  }
  return events;
}

// Until `pid` has stopped, within a deadline a busy machine keeps.
void until_stopped(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'T') return;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

// Whether `pid` waits in epoll, as a compositor in its event loop does.
bool waiting_for_events(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long nr = -1;
  if (!(in >> nr)) return false;
#ifdef SYS_epoll_wait
  if (nr == SYS_epoll_wait) return true;
#endif
  return nr == SYS_epoll_pwait || nr == SYS_epoll_pwait2;
}

// As on a machine too busy to let the compositor run, from the moment it
// takes its socket's name (its lock file, made just before it listens) for
// a few seconds: it then runs only when nothing else wants its CPU, which four
// spinning threads always do, while the test's thread runs elsewhere. It is
// held still while it is moved there, so what it did before is known. Starved
// from its first moment to its end, its start took up to half a minute alone
// and longer than any wait beside other tests on two CPUs; what is shown is
// how it accepts and lets go of the connection that finds it listening.
class StarvedCompositor {
 public:
  enum class Outcome { Starved, Refused, Late };

  StarvedCompositor() {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    if (::sched_getaffinity(0, sizeof mine, &mine) != 0 || CPU_COUNT(&mine) < 2) {
      outcome_ = Outcome::Refused;
      return;
    }
    all_ = mine;
    int crowded = 0;
    while (!CPU_ISSET(crowded, &mine)) ++crowded;
    CPU_ZERO(&one_);
    CPU_SET(crowded, &one_);
    threads_.emplace_back([this] { starve(); });
    // Watching before the compositor's folder is made.
    while (!watching_.load()) std::this_thread::yield();
  }
  ~StarvedCompositor() { stop(); }
  StarvedCompositor(const StarvedCompositor&) = delete;
  StarvedCompositor& operator=(const StarvedCompositor&) = delete;

  // Ends the starving; whether the compositor was starved before anything
  // reached its socket.
  Outcome stop() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    return outcome_;
  }

 private:
  static constexpr auto kStarving = std::chrono::seconds(3);

  void starve() {
    const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    const auto tmp = std::filesystem::temp_directory_path();
    const int watch = fd >= 0 ? ::inotify_add_watch(fd, tmp.c_str(), IN_CREATE) : -1;
    watching_ = true;
    if (watch >= 0)
      starve(fd, watch, tmp);
    else
      outcome_ = Outcome::Refused;
    if (fd >= 0) ::close(fd);
  }

  void starve(int fd, int tmp_watch, const std::filesystem::path& tmp) {
    // Other tests make such folders too: the one is where this process's
    // compositor runs. Woken by its lock file, the compositor is stopped
    // within moments.
    std::map<int, std::filesystem::path> folders;
    std::filesystem::path dir;
    pid_t pid = 0;
    const auto locked = [&](const std::filesystem::path& folder) {
      pid = 0;
      while (!stop_.load() && pid == 0) pid = compositor_child();
      if (pid > 0 && runtime_dir_of(pid) == folder) dir = folder;
    };
    std::error_code ec;
    while (!stop_.load() && dir.empty())
      for (const Created& e : created(fd, 50)) {
        if (e.watch == tmp_watch && (e.mask & IN_ISDIR) && e.name.starts_with("bv-wayland-")) {
          const auto folder = tmp / e.name;
          if (const int w = ::inotify_add_watch(fd, folder.c_str(), IN_CREATE); w >= 0) folders[w] = folder;
          if (std::filesystem::exists(folder / "wayland-bv.lock", ec)) locked(folder);
        } else if (e.name == "wayland-bv.lock" && folders.contains(e.watch)) {
          locked(folders[e.watch]);
        }
        if (!dir.empty()) break;
      }
    if (stop_.load()) return;
    ::kill(pid, SIGSTOP);
    until_stopped(pid);
    const sched_param idle{};
    const bool moved = ::sched_setaffinity(pid, sizeof(cpu_set_t), &one_) == 0 &&
                       ::sched_setscheduler(pid, SCHED_IDLE, &idle) == 0;
    // Too late if the compositor waited in its event loop, where it accepts,
    // with no connection left to show it had not let go of one.
    const bool late = waiting_for_events(pid) && connections_under((dir / "wayland-bv").string()) == 0;
    // The crowd comes only now, so the CPUs were the test's while it waited
    // for the moment, and is there before the compositor runs again.
    std::vector<std::thread> crowd;
    std::atomic<int> crowded{0};
    for (int k = 0; k < 4; ++k)
      crowd.emplace_back([this, &crowded] {
        ::sched_setaffinity(0, sizeof(cpu_set_t), &one_);
        ++crowded;
        while (!stop_.load(std::memory_order_relaxed) && crowding_.load(std::memory_order_relaxed)) {
        }
      });
    while (crowded.load() < 4) std::this_thread::yield();
    ::kill(pid, SIGCONT);
    outcome_ = !moved ? Outcome::Refused : late ? Outcome::Late : Outcome::Starved;
    const auto until = std::chrono::steady_clock::now() + kStarving;
    while (!stop_.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    crowding_ = false;
    for (std::thread& t : crowd) t.join();
    const sched_param other{};
    ::sched_setscheduler(pid, SCHED_OTHER, &other);
    ::sched_setaffinity(pid, sizeof(cpu_set_t), &all_);
  }

  cpu_set_t one_{};  // the CPU the spinning threads crowd
  cpu_set_t all_{};  // the test's own
  std::atomic<bool> stop_{false};
  std::atomic<bool> crowding_{true};
  std::atomic<bool> watching_{false};
  Outcome outcome_ = Outcome::Late;  // written by the starving thread, read once it ends
  std::vector<std::thread> threads_;
};

TEST(WaylandCompositor, AReadyCompositorHoldsNoConnectionOfItsOwnReadiness) {
  // A busy machine may let the compositor past the moment before it is
  // starved; another compositor then tries again.
  auto outcome = StarvedCompositor::Outcome::Late;
  for (int attempt = 0; attempt < 3 && outcome == StarvedCompositor::Outcome::Late; ++attempt) {
    StarvedCompositor starving;
    OwnWaylandCompositor compositor(320, 240);
    ASSERT_TRUE(compositor.ready()) << compositor.log();
    EXPECT_EQ(connections_under(compositor.socket_path()), 0);
    EXPECT_EQ(compositor.clients(), 0);
    outcome = starving.stop();
  }
  if (outcome == StarvedCompositor::Outcome::Refused)
    GTEST_SKIP() << "the compositor could not be starved here (one CPU, or no right to)";
  if (outcome == StarvedCompositor::Outcome::Late)
    GTEST_SKIP() << "the compositor reached its socket's connections before it could be starved, three times";
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::testing

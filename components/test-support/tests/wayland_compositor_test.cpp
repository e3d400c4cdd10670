// A compositor of the tests' own is ready only once the connection that
// found it listening is gone, accepted and let go, so the clients it counts
// are the test's own from the first moment.
#include "test-support/wayland_compositor.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bv::testing {
namespace {
namespace BV_UNITY_ID {

// The compositor this process started, once it runs (0 until then).
pid_t compositor_child() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string pid, comm, state, ppid;
    if (!(stat >> pid >> comm >> state >> ppid)) continue;
    if (comm == "(weston)" && ppid == std::to_string(::getpid())) return static_cast<pid_t>(std::stoi(pid));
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

// As on a machine too busy to let the compositor run: from the moment it
// starts it runs only when nothing else wants its CPU, which four spinning
// threads always do, while the test's thread runs elsewhere.
class StarvedCompositor {
 public:
  StarvedCompositor() {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    if (::sched_getaffinity(0, sizeof mine, &mine) != 0 || CPU_COUNT(&mine) < 2) return;
    while (!CPU_ISSET(crowded_, &mine)) ++crowded_;
    for (int k = 0; k < 4; ++k)
      threads_.emplace_back([this] {
        ::sched_setaffinity(0, sizeof(cpu_set_t), &one());
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
    threads_.emplace_back([this] {
      while (!stop_.load()) {
        if (const pid_t pid = compositor_child(); pid > 0) {
          const sched_param idle{};
          starved_ = ::sched_setaffinity(pid, sizeof(cpu_set_t), &one()) == 0 &&
                     ::sched_setscheduler(pid, SCHED_IDLE, &idle) == 0;
          return;
        }
      }
    });
  }
  ~StarvedCompositor() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }
  StarvedCompositor(const StarvedCompositor&) = delete;
  StarvedCompositor& operator=(const StarvedCompositor&) = delete;
  bool starved() const { return starved_.load(); }

 private:
  const cpu_set_t& one() {
    CPU_ZERO(&one_);
    CPU_SET(crowded_, &one_);
    return one_;
  }

  int crowded_ = 0;
  cpu_set_t one_{};
  std::atomic<bool> stop_{false};
  std::atomic<bool> starved_{false};
  std::vector<std::thread> threads_;
};

TEST(WaylandCompositor, AReadyCompositorHoldsNoConnectionOfItsOwnReadiness) {
  std::optional<StarvedCompositor> starving(std::in_place);
  OwnWaylandCompositor compositor(320, 240);
  ASSERT_TRUE(compositor.ready()) << compositor.log();
  EXPECT_EQ(connections_under(compositor.socket_path()), 0);
  EXPECT_EQ(compositor.clients(), 0);
  const bool starved = starving->starved();
  starving.reset();
  if (!starved) GTEST_SKIP() << "the compositor could not be starved here (one CPU, or no right to)";
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::testing

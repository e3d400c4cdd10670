// Compiled into every test program. A test program must end soon after its
// last test, with nothing it started still running: the test runner waits
// for the program's end and for every holder of its output to close it, so a
// program that hangs in its exit (a thread joined by a static destructor, a
// lock a detached thread holds) or a child left running would hold the whole
// run until its time limit, and longer.
//
// - After the last test a watchdog thread waits; if the program is still
//   there after the limit, it writes what every thread is waiting on and
//   ends the program with kHungExit. A repeated run (--gtest_repeat) arms it
//   after each round and disarms it when the next round's tests start.
// - Given its runner's time limit (BV_TEST_PROGRAM_LIMIT_SECONDS), a program
//   still running shortly before the limit writes which test it is in and
//   what every thread is waiting on, and ends with kHungExit: the runner's
//   own kill at the limit says neither.
// - At the very end, after every other exit handler and static destructor,
//   any child process still running is ended with its process group; unless
//   it is one of the web engine's own processes, it is named and the run
//   fails (exit status 1).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace BV_UNITY_ID {

constexpr int kHungExit = 3;
constexpr std::chrono::seconds kExitLimit{60};

std::string read_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// "name state" of a /proc stat line (the name may hold spaces and brackets).
std::string name_and_state(const std::filesystem::path& proc_dir) {
  const std::string stat = read_line(proc_dir / "stat");
  const auto open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) return "?";
  return stat.substr(open + 1, close - open - 1) + " " + stat.substr(close + 2, 1);
}

// The parent and the state letter of a process; none when it is gone.
struct ProcState {
  pid_t parent = 0;
  char state = '?';
};
std::optional<ProcState> proc_state(const std::filesystem::path& proc_dir) {
  const std::string stat = read_line(proc_dir / "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  ProcState out;
  rest >> out.state >> out.parent;
  return out;
}

// This process's children that are still running (zombies are over).
std::vector<pid_t> running_children() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto state = proc_state(entry.path());
    if (state && state->parent == self && state->state != 'Z' && state->state != 'X')
      out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

void write_out(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::chrono::seconds exit_limit() {
  // A test of this guard shortens the wait.
  if (const char* given = std::getenv("BV_TEST_EXIT_LIMIT_SECONDS")) {
    const long seconds = std::strtol(given, nullptr, 10);
    if (seconds > 0) return std::chrono::seconds(seconds);
  }
  return kExitLimit;
}

// `what` opens the report, which goes on with every thread and child.
std::string hang_report(const std::string& what) {
  std::string out = "test program: " + what + "; its threads (name, state, kernel wait):\n";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec))
    out += "  " + task.path().filename().string() + " " + name_and_state(task.path()) + " " +
           read_line(task.path() / "wchan") + "\n";
  for (pid_t child : running_children())
    out += "  child " + std::to_string(child) + " " + name_and_state("/proc/" + std::to_string(child)) + "\n";
  return out;
}

// Armed when the tests end (the environment's tear-down, once per round of a
// repeated run) and disarmed when a test starts again: only a program still
// there `limit` after its last test is reported. One thread serves every
// round; it is never joined, since the exit it watches may hang.
class ExitWatchdog {
 public:
  void arm(std::chrono::seconds limit) {
    std::lock_guard lock(mutex_);
    deadline_ = std::chrono::steady_clock::now() + limit;
    limit_ = limit;
    armed_ = true;
    if (!started_) {
      try {
        std::thread([this] { watch(); }).detach();
        started_ = true;
      } catch (const std::system_error&) {
        // Without the watch the exit is merely unguarded.
      }
    }
    changed_.notify_all();
  }
  void disarm() {
    std::lock_guard lock(mutex_);
    armed_ = false;
    changed_.notify_all();
  }

 private:
  [[noreturn]] void watch() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return armed_; });
      const bool due = changed_.wait_until(
          lock, deadline_, [&] { return !armed_ || std::chrono::steady_clock::now() >= deadline_; });
      if (due && armed_) {
        write_out(hang_report("it did not end within " + std::to_string(limit_.count()) + " s of its last test"));
        ::_exit(kHungExit);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool started_ = false;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::seconds limit_{};
};

// Never destroyed: its thread may still wait while static destructors run.
ExitWatchdog& exit_watchdog() {
  static ExitWatchdog* const watchdog = new ExitWatchdog;
  return *watchdog;
}

const auto program_start = std::chrono::steady_clock::now();

// How long before the runner's limit the program reports itself: time for
// the report to be written and read before the runner's kill.
constexpr std::chrono::seconds kLimitMargin{30};

// The test running now, for the report of a program out of time.
class CurrentTest {
 public:
  void set(std::string name) {
    std::lock_guard lock(mutex_);
    name_ = std::move(name);
  }
  std::string get() {
    std::lock_guard lock(mutex_);
    return name_;
  }

 private:
  std::mutex mutex_;
  std::string name_;
};

CurrentTest& current_test() {
  static CurrentTest* const current = new CurrentTest;
  return *current;
}

// Watches the runner's limit from the program's start; never joined, as the
// exit watchdog's thread is not.
void watch_runner_limit() {
  const char* given = std::getenv("BV_TEST_PROGRAM_LIMIT_SECONDS");
  if (!given) return;
  const long seconds = std::strtol(given, nullptr, 10);
  if (seconds <= 0) return;
  const std::chrono::seconds limit(seconds);
  const auto due = program_start + std::max(limit - kLimitMargin, std::chrono::seconds(1));
  try {
    std::thread([limit, due] {
      std::this_thread::sleep_until(due);
      const std::string test = current_test().get();
      write_out(hang_report("its runner's limit of " + std::to_string(limit.count()) + " s is nearly up " +
                            (test.empty() ? std::string("between its tests") : "in " + test)));
      ::_exit(kHungExit);
    }).detach();
  } catch (const std::system_error&) {
    // Without the watch the runner's kill still ends the program.
  }
}

class ExitWatch final : public ::testing::Environment {
 public:
  void SetUp() override {
    static const bool watching = (watch_runner_limit(), true);
    (void)watching;
    exit_watchdog().disarm();
  }
  void TearDown() override { exit_watchdog().arm(exit_limit()); }
};

class TestStartDisarms final : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo& test) override {
    current_test().set(std::string(test.test_suite_name()) + "." + test.name());
    exit_watchdog().disarm();
  }
  void OnTestEnd(const ::testing::TestInfo&) override { current_test().set({}); }
};

// Registered before main runs; the test framework owns both.
[[maybe_unused]] const bool exit_watch_installed = [] {
  ::testing::AddGlobalTestEnvironment(new ExitWatch);
  ::testing::UnitTest::GetInstance()->listeners().Append(new TestStartDisarms);
  return true;
}();

// The web engine's own processes (the network and web processes of a web
// view this program showed) end by themselves once the program's
// connections to them close, that is after its end: they are ended here but
// are no fault of a test.
bool web_engine_process(pid_t pid) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return !ec && exe.string().find("/webkit2gtk-") != std::string::npos;
}

// Runs after every other exit handler: registered before any of them.
void end_children_left_running() {
  const std::vector<pid_t> left = running_children();
  if (left.empty()) return;
  std::vector<pid_t> faults;
  for (pid_t pid : left)
    if (!web_engine_process(pid)) faults.push_back(pid);
  if (!faults.empty()) {
    std::string report = "test program: processes it started were still running at its end (they are ended now):\n";
    for (pid_t pid : faults)
      report += "  " + std::to_string(pid) + " " + name_and_state("/proc/" + std::to_string(pid)) + "\n";
    std::fflush(nullptr);
    write_out(report);
  }
  for (pid_t pid : left) {
    if (::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  if (!faults.empty()) ::_exit(1);
}

__attribute__((constructor(101))) void guard_the_end() { std::atexit(end_children_left_running); }


}  // namespace BV_UNITY_ID
}  // namespace

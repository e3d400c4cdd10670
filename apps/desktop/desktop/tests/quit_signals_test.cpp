// The signal watch: which further signals force the end, and, in a process
// of its own each time (the watch is the process's and ends it), that a
// log-out's SIGHUP right behind its SIGTERM lets the exit steps finish, and
// that a forced end comes and says so with 128 + the signal's number even
// when the main thread is stuck in a stdio write.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal.hpp"

namespace bv::desktop {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Further {
  int signal;
  std::chrono::milliseconds after_first;
  bool forces;
};

TEST(QuitSignals, OnlyADeliberateFurtherSignalForcesTheEnd) {
  struct Case {
    const char* name;
    int first;
    std::vector<Further> further;
  };
  const std::vector<Case> cases = {
      {"a session scope's hang-up right behind its terminate", SIGTERM, {{SIGHUP, 20ms, false}}},
      {"a terminate repeated at once", SIGTERM, {{SIGTERM, 5ms, false}}},
      {"Ctrl-C pressed again", SIGINT, {{SIGINT, 100ms, true}}},
      {"Ctrl-C after a terminate, then again", SIGTERM, {{SIGINT, 10ms, false}, {SIGINT, 30ms, true}}},
      {"a hang-up at once after Ctrl-C", SIGINT, {{SIGHUP, 10ms, false}}},
      {"any signal a second after the first", SIGHUP, {{SIGTERM, 999ms, false}, {SIGTERM, 1000ms, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    detail::QuitSignals signals(c.first, start);
    for (const Further& f : c.further) EXPECT_EQ(signals.forces(f.signal, start + f.after_first), f.forces) << f.signal;
  }
}

// The body of each process below: the watch is set up, then `main` runs as
// the program's main thread would, told through `asked` once the first
// signal asked for the exit. A process that outlives `bound` ends itself
// with status 99, so an end that never comes fails the test instead of
// hanging it.
int run_watched(std::chrono::milliseconds limit, const std::function<void(const std::function<void()>&)>& main,
                std::chrono::seconds bound = 90s) {
  std::thread([bound] {
    std::this_thread::sleep_for(bound);
    ::_exit(99);
  }).detach();
  std::mutex mutex;
  std::condition_variable changed;
  bool asked = false;
  detail::watch_quit_signals(
      [&](int) {
        {
          std::lock_guard lock(mutex);
          asked = true;
        }
        changed.notify_all();
      },
      limit);
  main([&] {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return asked; });
  });
  return 0;
}

class QuitSignalProcess : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(QuitSignalProcess, AHangUpRightBehindTheTerminateLetsTheExitStepsFinish) {
  EXPECT_EXIT(run_watched(60s,
                          [](const std::function<void()>& wait_asked) {
                            ::kill(::getpid(), SIGTERM);
                            ::kill(::getpid(), SIGHUP);
                            wait_asked();
                            // Exit steps that take a while, as ending a live session and its
                            // capture can: the hang-up has long been read when they end.
                            std::this_thread::sleep_for(1s);
                            std::fputs("the exit steps are done\n", stderr);
                            std::fflush(stderr);
                            ::_exit(0);
                          }),
              ::testing::ExitedWithCode(0), "the exit steps are done");
}

TEST_F(QuitSignalProcess, AnEndForcedWhileTheMainThreadIsStuckInAStdioWriteComesWithinTheLimit) {
  const auto start = Clock::now();
  EXPECT_EXIT(run_watched(1s,
                          [](const std::function<void()>&) {
                            // A stream whose pipe no one reads: the main thread blocks in
                            // the write holding the stream's lock, and never runs the exit.
                            int fds[2];
                            if (::pipe(fds) != 0) ::_exit(98);
                            FILE* out = ::fdopen(fds[1], "w");
                            ::kill(::getpid(), SIGTERM);
                            const std::string block(1 << 20, 'x');
                            for (;;) std::fwrite(block.data(), 1, block.size(), out);
                          }),
              ::testing::ExitedWithCode(128 + SIGTERM), "did not end in time after the signal");
  EXPECT_LT(Clock::now() - start, 60s);
}

TEST_F(QuitSignalProcess, ASecondCtrlCEndsTheProgramAtOnce) {
  const auto start = Clock::now();
  EXPECT_EXIT(run_watched(600s,
                          [](const std::function<void()>& wait_asked) {
                            ::kill(::getpid(), SIGINT);
                            wait_asked();
                            ::kill(::getpid(), SIGINT);
                            // Exit steps that never end.
                            for (;;) ::pause();
                          }),
              ::testing::ExitedWithCode(128 + SIGINT), "at a second signal");
  EXPECT_LT(Clock::now() - start, 60s);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop

#include "doc-extract/worker.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/panic.hpp"
#include "support/fixtures.hpp"
#include "test-support/temp_dir.hpp"

namespace bv::doc_extract {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
using testing::bytes_of;
using testing::test_worker;

const ExtractLimits kShort{kIndexMaxBytes, 5s};

// A job whose time limit is not what the test is about runs under kShort,
// and once more with a limit five times as long when a busy machine starved
// its child at it. A test of the limit passes its own, and runs once.
WorkerRun run(std::string_view job, std::string_view params = {}, std::string_view input = {},
              std::optional<ExtractLimits> limits = std::nullopt) {
  const std::vector<std::uint8_t> bytes = bytes_of(input);
  if (limits) return run_worker_job(test_worker(), job, params, bytes, *limits);
  return testing::run_once_more_if_starved(test_worker(), job, params, bytes, kShort, job);
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }
bool group_gone(pid_t pid) { return ::kill(-pid, 0) != 0 && errno == ESRCH; }

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

bool no_children_left() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

void expect_fault(const WorkerRun& r, const char* what) {
  ASSERT_FALSE(r.reply) << what;
  EXPECT_EQ(r.reply.error().display(), "the file could not be parsed: extractor thread panicked") << what;
  EXPECT_TRUE(process_gone(r.end.pid)) << what;
}

TEST(Worker, JobPastTheLimitIsKilledAndReaped) {
  const ExtractLimits limits{kIndexMaxBytes, 200ms};
  const auto start = std::chrono::steady_clock::now();
  const WorkerRun r = run("sleep", "30000", "", limits);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.reply);
  EXPECT_EQ(r.reply.error().display(), "extraction did not finish within 200ms");
  EXPECT_EQ(r.end.kind, ChildEndKind::KilledAtLimit);
  EXPECT_GE(waited, 200ms);
  EXPECT_TRUE(process_gone(r.end.pid));
  EXPECT_TRUE(group_gone(r.end.pid));
  EXPECT_TRUE(no_children_left());
}

// The test helper behind a shell that first runs `before` (as a busy
// machine holds the loading of the helper and its libraries), in a folder
// removed with it.
class HeldStart {
 public:
  explicit HeldStart(const std::string& before) {
    std::ofstream(script_) << "#!/bin/sh\n" << before << "\nexec '" << BV_TEST_WORKER << "'\n";
    std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
  }
  WorkerSettings settings(std::chrono::nanoseconds start_limit = kWorkerStartLimit) const {
    return WorkerSettings{script_, true, start_limit};
  }

 private:
  bv::testing::TempDir dir_{"bv-held-start"};
  std::filesystem::path script_ = dir_ / "worker";
};

// The job's limit counts the job: a helper that takes longer than the limit
// to start, or to exit after its whole reply, still gives its payload from
// a clean exit.
TEST(Worker, HelperStartAndExitAreNotCountedAsTheJobsTime) {
  const HeldStart held("sleep 2.5");
  struct Case {
    const char* what;
    WorkerSettings settings;
    std::string_view job, params, input, payload;
  };
  const Case cases[] = {
      {"start held", held.settings(), "echo", "", "echoed", "echoed"},
      {"exit held", test_worker(), "linger", "2500", "", "lingered"},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const WorkerRun r = run_worker_job(c.settings, c.job, c.params, bytes_of(c.input), {kIndexMaxBytes, 1s});
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2500ms) << c.what;
    EXPECT_EQ(r.end.kind, ChildEndKind::Exited) << c.what;
    if (!r.reply) {
      ADD_FAILURE() << c.what << ": " << r.reply.error().display();
      continue;
    }
    EXPECT_EQ(*r.reply, c.payload) << c.what;
    EXPECT_EQ(r.end.code, 0) << c.what;
  }
}

// A start or an exit that never ends is killed at its own bound: a start as
// a timeout, an exit after a whole reply with that reply.
TEST(Worker, HelperThatHangsInItsStartOrExitIsKilledAtItsOwnBound) {
  const HeldStart hung("exec sleep 600");
  WorkerSettings lingering = test_worker();
  lingering.exit_limit = 300ms;
  struct Case {
    const char* what;
    WorkerSettings settings;
    std::string_view job, params;
    std::optional<std::string> payload;
  };
  const Case cases[] = {
      {"start", hung.settings(300ms), "echo", "", std::nullopt},
      {"exit", lingering, "linger", "600000", "lingered"},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const WorkerRun r = run_worker_job(c.settings, c.job, c.params, {}, {kIndexMaxBytes, 5s});
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 300ms) << c.what;
    EXPECT_LT(waited, 120s) << c.what;
    EXPECT_EQ(r.end.kind, ChildEndKind::KilledAtLimit) << c.what;
    EXPECT_TRUE(group_gone(r.end.pid)) << c.what;
    const std::string got = r.reply ? *r.reply : r.reply.error().display();
    EXPECT_EQ(got, c.payload.value_or("extraction did not finish within 5s")) << c.what;
    EXPECT_EQ(r.reply.has_value(), c.payload.has_value()) << c.what;
  }
  EXPECT_TRUE(no_children_left());
}

// The CPU time a child used tells a busy child from one that waited.
TEST(Worker, ChildEndCarriesTheCpuTimeTheChildUsed) {
  const WorkerRun spun = run("spin", "300", "", ExtractLimits{kIndexMaxBytes, 60s});
  ASSERT_TRUE(spun.reply) << spun.reply.error().display();
  EXPECT_GE(spun.end.cpu, 300ms);
  const WorkerRun slept = run("sleep", "30000", "", ExtractLimits{kIndexMaxBytes, 1s});
  EXPECT_EQ(slept.end.kind, ChildEndKind::KilledAtLimit);
  EXPECT_LT(slept.end.cpu, 1s);
}

// A job that sleeps past its limit waited: it was not starved, however
// little CPU it used, and the tests' rule does not run it again.
TEST(Worker, AJobThatSleepsPastItsLimitIsNotRunAgain) {
  const ExtractLimits limits{kIndexMaxBytes, 1s};
  const WorkerRun r = testing::run_once_more_if_starved(test_worker(), "sleep", "2500", {}, limits, "sleep");
  ASSERT_FALSE(r.reply) << *r.reply;
  EXPECT_EQ(r.reply.error().display(), "extraction did not finish within 1s");
  EXPECT_EQ(r.end.kind, ChildEndKind::KilledAtLimit);
  EXPECT_LT(r.end.cpu * 4, limits.timeout);
  EXPECT_LT(r.end.run_delay * 4, limits.timeout);
}

// This thread, and the children it starts, on one CPU it may use beside
// `busy` threads spinning there; all is put back at the end.
class CrowdedCpu {
 public:
  explicit CrowdedCpu(int busy) {
    if (::sched_getaffinity(0, sizeof saved_, &saved_) != 0) throw std::runtime_error("no CPU affinity");
    int cpu = 0;
    while (!CPU_ISSET(cpu, &saved_)) ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) throw std::runtime_error("no CPU affinity");
    for (int k = 0; k < busy; ++k) {
      spinners_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~CrowdedCpu() {
    stop_ = true;
    for (std::thread& t : spinners_) t.join();
    ::sched_setaffinity(0, sizeof saved_, &saved_);
  }
  CrowdedCpu(const CrowdedCpu&) = delete;
  CrowdedCpu& operator=(const CrowdedCpu&) = delete;

 private:
  cpu_set_t saved_{};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> spinners_;
};

// A child that wanted a CPU and did not get one was starved, and runs again:
// here it shares a CPU with four busy threads, so in its first second it
// gets at most a fifth of the 300 ms of CPU it needs. The crowd has gone by
// the second run, which a busy machine alone cannot starve for 5 s.
TEST(Worker, AChildStarvedOfACpuIsRunAgain) {
  const ExtractLimits limits{kIndexMaxBytes, 1s};
  testing::JudgedRun judged = [&] {
    const CrowdedCpu crowded(4);
    return testing::run_and_judge(test_worker(), "spin", "300", {}, limits);
  }();
  EXPECT_EQ(judged.run.end.kind, ChildEndKind::KilledAtLimit);
  EXPECT_TRUE(judged.starved) << compact_duration(judged.run.end.run_delay) << " on a run queue, "
                              << compact_duration(judged.run.end.cpu) << " of CPU";
  const WorkerRun r = testing::once_more_if_starved(std::move(judged), test_worker(), "spin", "300", {}, limits, "spin");
  ASSERT_TRUE(r.reply) << r.reply.error().display();
  EXPECT_EQ(*r.reply, "spun");
}

// The helper's own start is not the job's: a child that waited for a CPU
// only while it started (here a busy start on a crowded CPU, which waits far
// longer than a quarter of the limit), and then slept past its limit, was
// not starved.
TEST(Worker, AWaitForACpuBeforeTheLimitBeganIsNotStarving) {
  const HeldStart busy_start("i=0; while [ $i -lt 300000 ]; do i=$((i + 1)); done");
  const CrowdedCpu crowded(4);
  const ExtractLimits limits{kIndexMaxBytes, 1s};
  const testing::JudgedRun judged = testing::run_and_judge(busy_start.settings(), "sleep", "2500", {}, limits);
  EXPECT_EQ(judged.run.end.kind, ChildEndKind::KilledAtLimit);
  EXPECT_FALSE(judged.starved) << compact_duration(judged.run.end.run_delay) << " on a run queue, "
                               << compact_duration(judged.run.end.cpu) << " of CPU";
}

TEST(Worker, JobWithinTheLimitGivesItsPayload) {
  const WorkerRun r = run("sleep", "20");
  ASSERT_TRUE(r.reply) << r.reply.error().display();
  EXPECT_EQ(*r.reply, "slept");
  EXPECT_EQ(r.end.kind, ChildEndKind::Exited);
  EXPECT_EQ(r.end.code, 0);
}

TEST(Worker, ChildThatDiesOrAnswersBadlyIsAParseFault) {
  const WorkerRun aborted = run("abort");
  expect_fault(aborted, "abort");
  EXPECT_EQ(aborted.end.kind, ChildEndKind::Signaled);
  EXPECT_EQ(aborted.end.code, SIGABRT);

  const WorkerRun segv = run("segv");
  expect_fault(segv, "segv");
  // A sanitizer catches the signal itself and exits with its report.
  EXPECT_TRUE(segv.end.kind == ChildEndKind::Signaled || (segv.end.kind == ChildEndKind::Exited && segv.end.code != 0));

  const WorkerRun oversized = run("oversized-reply");
  expect_fault(oversized, "oversized reply");
  const WorkerRun short_reply = run("short-reply");
  expect_fault(short_reply, "short reply");
  const WorkerRun silent = run("silent-exit");
  expect_fault(silent, "silent exit");
  EXPECT_EQ(silent.end.kind, ChildEndKind::Exited);
  const WorkerRun unknown = run("no-such-job");
  expect_fault(unknown, "unknown job");
  EXPECT_EQ(unknown.end.code, kWorkerBadRequestExit);
  EXPECT_TRUE(no_children_left());
}

TEST(Worker, AllocationPastTheMemoryLimitIsTooLargeToReadAndTheNextJobRuns) {
  if (!worker_address_space_limited())
    GTEST_SKIP() << "sanitizer builds run the worker without the address-space limit";
  // A bad_alloc caught by the job, one that ends in std::terminate (a
  // noexcept function, a thread), and C code aborting on a null malloc.
  for (const char* job : {"allocate", "allocate-noexcept", "allocate-in-thread", "malloc-abort"}) {
    const WorkerRun r = run(job);
    ASSERT_FALSE(r.reply) << job;
    EXPECT_EQ(r.reply.error().kind, ExtractError::Kind::MemoryLimit) << job;
    EXPECT_EQ(r.reply.error().display(), "the file is too large to read safely") << job;
    EXPECT_EQ(r.end.kind, ChildEndKind::Exited) << job;
    EXPECT_EQ(r.end.code, kWorkerMemoryLimitExit) << job;
    EXPECT_TRUE(process_gone(r.end.pid)) << job;
    const WorkerRun next = run("echo", {}, "after");
    ASSERT_TRUE(next.reply) << next.reply.error().display();
    EXPECT_EQ(*next.reply, "after");
  }
}

TEST(Worker, ChildGetsOnlyItsSocketItsOwnGroupAndLimits) {
  // A descriptor without close-on-exec must still not reach the child.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  const WorkerRun r = run("self-report", {}, {}, ExtractLimits{kIndexMaxBytes, 2500ms});
  ::close(leaky);
  ASSERT_TRUE(r.reply) << r.reply.error().display();
  rlimit own{};
  ::getrlimit(RLIMIT_AS, &own);
  const std::string as = std::to_string(worker_address_space_limited() ? kWorkerAddressSpaceLimit : own.rlim_cur);
  rlimit own_data{};
  ::getrlimit(RLIMIT_DATA, &own_data);
  const std::string data = std::to_string(worker_address_space_limited() ? kWorkerDataLimit : own_data.rlim_cur);
  EXPECT_EQ(*r.reply, "fds=0,1,2,3 group_leader=1 as=" + as + " data=" + data + " core=0 cpu=4");
}

TEST(Worker, LargeInputAndResultCrossIntact) {
  std::string input(8u << 20, '\0');
  std::mt19937 rng(7);
  for (char& ch : input) ch = static_cast<char>(rng());
  const WorkerRun echo = run("echo", {}, input);
  ASSERT_TRUE(echo.reply) << echo.reply.error().display();
  EXPECT_TRUE(*echo.reply == input);

  // 50 MiB of words: the text comes back byte for byte through the shipped job.
  std::string page;
  page.reserve(kIndexMaxBytes);
  const char* words[] = {"alpha", "beta", "gamma", "delta", "\xC3\xA9t\xC3\xA9"};
  while (page.size() < kIndexMaxBytes - 16) {
    page += words[rng() % 5];
    page += ' ';
  }
  page += "end";
  page.resize(kIndexMaxBytes, 'z');
  const ExtractResult r = extract_bytes_with_limits(bytes_of(page), "html", ExtractLimits{kIndexMaxBytes, 30s});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->text.size(), page.size());
  EXPECT_TRUE(r->text == page);
}

TEST(Worker, ExtractionErrorsCrossAsThemselves) {
  const ExtractLimits limits{kIndexMaxBytes, 5s};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"rtf", "no header"}, {"csv", ""}, {"html", "<p></p>"}, {"html", "\xFF"}};
  for (const auto& [ext, bytes] : cases) {
    const ExtractResult in_process = extract_in_process(bytes_of(bytes), ext);
    const ExtractResult through = extract_bytes_with_limits(bytes_of(bytes), ext, limits);
    ASSERT_FALSE(in_process);
    ASSERT_FALSE(through);
    EXPECT_EQ(through.error(), in_process.error()) << through.error().display();
  }
  const ExtractResult marked = extract_bytes_with_limits(bytes_of("{\\rtf1 a\\page b\\page c}"), "rtf", limits);
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->marks, (std::vector<SectionMark>{{"page 1", 1}, {"page 2", 2}}));
}

TEST(Worker, ManyTimeoutsLeaveNothingBehind) {
  const std::size_t before = open_descriptors();
  std::vector<pid_t> pids;
  for (int k = 0; k < 25; ++k) {
    const WorkerRun r = run("sleep", "10000", "", ExtractLimits{kIndexMaxBytes, 30ms});
    ASSERT_FALSE(r.reply);
    ASSERT_EQ(r.reply.error().kind, ExtractError::Kind::Timeout);
    pids.push_back(r.end.pid);
  }
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_TRUE(no_children_left());
  for (pid_t pid : pids) EXPECT_TRUE(group_gone(pid)) << pid;
}

// The request waits for the child's first byte, so a job that takes no time
// still cannot finish within a limit that nothing meets.
TEST(Worker, ALimitNothingMeetsStopsEvenAJobThatTakesNoTime) {
  for (int k = 0; k < 20; ++k) {
    const WorkerRun r = run("echo", {}, "x", ExtractLimits{kIndexMaxBytes, 1ns});
    ASSERT_FALSE(r.reply) << k;
    EXPECT_EQ(r.reply.error().kind, ExtractError::Kind::Timeout) << k;
    EXPECT_EQ(r.end.kind, ChildEndKind::KilledAtLimit) << k;
  }
}

// Children started at the same time from several threads each get their own
// request and reply.
TEST(Worker, ConcurrentCallsKeepTheirOwnResults) {
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int k = 0; k < 4; ++k) {
        const std::string word = "w" + std::to_string(t) + "x" + std::to_string(k);
        const ExtractResult r = extract_bytes_with_limits(bytes_of("<p>" + word + "</p>"), "html", kShort);
        if (!r || r->text != word + "\n") ++wrong[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
  EXPECT_TRUE(no_children_left());
}

TEST(Worker, MissingProgramIsAPanicNotAResult) {
  const std::vector<std::uint8_t> none;
  EXPECT_THROW(
      run_worker_job(WorkerSettings{"/nonexistent/brisvander-extract", false}, "extract", "html", none, kShort), Panic);
}

TEST(Worker, DefaultProgramSitsBesideThisBinary) {
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(default_worker_program(), self.parent_path() / "brisvander-extract");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::doc_extract

// A test program ends soon after its last test and leaves nothing running:
// this program runs its own disabled tests in a child whose exit hangs or
// which leaves a child behind, and reads the child's output to its end (the
// end comes only once nothing holds that output any more). And the helpers
// a test starts get only the descriptors named for them and die with it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test-support/helper_process.hpp"
#include "test-support/helper_spawn.hpp"
#include "test-support/temp_dir.hpp"

namespace bv::testing {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;

struct ChildRun {
  bool output_ended = false;  // every holder of the child's output closed it
  bool ended = false;         // the child itself ended
  int status = 0;
  std::string output;
};

// Runs one disabled test of this program in a child with `env` and `args`
// added; its output (standard output and error) is read until it ends or
// `limit` passes.
ChildRun run_own_test(const std::string& test, const std::vector<std::string>& env, std::chrono::seconds limit,
                      const std::vector<std::string>& args = {}) {
  ChildRun run;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return run;
  // A variable given replaces the inherited one: the runner sets some too.
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('=') + 1);
    if (std::none_of(env.begin(), env.end(), [&](const std::string& v) { return v.starts_with(name); }))
      environment.emplace_back(entry);
  }
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<std::string> argv{"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=" + test};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t child =
      spawn_helper(HelperSpawn(std::move(argv)).with_env(std::move(environment)).with_output_and_errors(fds[1]));
  ::close(fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  run.output_ended = read_to_end(fds[0], run.output, deadline);
  ::close(fds[0]);
  while (std::chrono::steady_clock::now() < deadline && !run.ended) {
    run.ended = ::waitpid(child, &run.status, WNOHANG) == child;
    if (!run.ended) std::this_thread::sleep_for(10ms);
  }
  if (!run.ended) end_helper(child, false, SIGKILL);
  return run;
}

// A static object whose destructor joins a thread that never ends: the
// program's exit hangs after its last test.
struct JoinsForever {
  std::promise<void> never;
  std::thread waiter{[f = never.get_future()] { f.wait(); }};
  ~JoinsForever() { waiter.join(); }
};

TEST(TestProgramEnd, DISABLED_HangsInAStaticDestructor) {
  static JoinsForever hangs;
  SUCCEED();
}

TEST(TestProgramEnd, DISABLED_LeavesAChildRunning) {
  // Started without care: it also holds this program's output.
  char sleep[] = "/bin/sleep", seconds[] = "600";
  char* argv[] = {sleep, seconds, nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
  std::printf("left-pid %d\n", static_cast<int>(pid));
  std::fflush(stdout);
}

TEST(TestProgramEnd, DISABLED_NeverEnds) {
  std::promise<void> never;
  never.get_future().wait();
}

TEST(TestProgramEnd, DISABLED_TakesAWhile) {
  std::this_thread::sleep_for(300ms);
  SUCCEED();
}

// What --gtest_repeat=-1 does to the test environments, with an end.
const std::vector<std::string> kRepeatedRounds = {"--gtest_repeat=3", "--gtest_recreate_environments_when_repeating"};

TEST(TestProgramEnd, AnExitThatHangsEndsSoonAfterTheLastTestAndSaysWhatItWaitsOn) {
  for (const auto& args : {std::vector<std::string>{}, kRepeatedRounds}) {
    SCOPED_TRACE(args.empty() ? "one round" : "repeated rounds");
    const ChildRun run = run_own_test("TestProgramEnd.DISABLED_HangsInAStaticDestructor",
                                      {"BV_TEST_EXIT_LIMIT_SECONDS=2"}, 120s, args);
    ASSERT_TRUE(run.ended) << run.output;
    EXPECT_TRUE(run.output_ended) << run.output;
    ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), 3) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("it did not end within 2 s of its last test; its threads"), std::string::npos)
        << run.output;
    // Both threads are named: the one joining and the one it waits for.
    const auto threads = run.output.substr(run.output.find("its threads"));
    EXPECT_GE(std::count(threads.begin(), threads.end(), '\n'), 3) << run.output;
  }
}

TEST(TestProgramEnd, ARepeatedRunLongerThanTheExitLimitIsNotEndedBetweenItsRounds) {
  // Ten rounds of 0.3 s each outlast the 1 s limit the first round armed.
  std::vector<std::string> args = kRepeatedRounds;
  args[0] = "--gtest_repeat=10";
  const ChildRun run =
      run_own_test("TestProgramEnd.DISABLED_TakesAWhile", {"BV_TEST_EXIT_LIMIT_SECONDS=1"}, 120s, args);
  ASSERT_TRUE(run.ended) << run.output;
  ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
  EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.output;
  EXPECT_EQ(run.output.find("it did not end within"), std::string::npos) << run.output;
  std::size_t rounds = 0;
  for (auto at = run.output.find("[  PASSED  ] 1 test"); at != std::string::npos;
       at = run.output.find("[  PASSED  ] 1 test", at + 1)) {
    ++rounds;
  }
  EXPECT_EQ(rounds, 10u) << run.output;
}

TEST(TestProgramEnd, AProgramNearItsRunnersLimitNamesTheTestItIsInAndWhatItWaitsOn) {
  // A limit of 32 s is nearly up after 2 s.
  const ChildRun run =
      run_own_test("TestProgramEnd.DISABLED_NeverEnds", {"BV_TEST_PROGRAM_LIMIT_SECONDS=32"}, 120s);
  ASSERT_TRUE(run.ended) << run.output;
  ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
  EXPECT_EQ(WEXITSTATUS(run.status), 3) << run.output;
  EXPECT_NE(run.output.find("its runner's limit of 32 s is nearly up in TestProgramEnd.DISABLED_NeverEnds; its threads"),
            std::string::npos)
      << run.output;
}

TEST(TestProgramEnd, AChildLeftRunningIsEndedAndFailsTheRun) {
  const ChildRun run = run_own_test("TestProgramEnd.DISABLED_LeavesAChildRunning", {}, 120s);
  ASSERT_TRUE(run.ended) << run.output;
  // The child held the output too; it is gone, so the output ended.
  EXPECT_TRUE(run.output_ended) << run.output;
  ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
  EXPECT_EQ(WEXITSTATUS(run.status), 1) << run.output;
  EXPECT_NE(run.output.find("processes it started were still running at its end"), std::string::npos) << run.output;
  const auto at = run.output.find("left-pid ");
  ASSERT_NE(at, std::string::npos) << run.output;
  const pid_t left = std::atoi(run.output.c_str() + at + 9);
  EXPECT_NE(run.output.find(std::to_string(left) + " sleep"), std::string::npos) << run.output;
  EXPECT_TRUE(process_gone(left));
}

// The descriptors a helper holds, as it lists them itself.
std::set<int> helper_descriptors(std::vector<int> keep) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  HelperSpawn spec({"/bin/sh", "-c", "exec ls /proc/self/fd"});
  spec.with_output(fds[1]);
  for (int fd : keep) spec.keeping(fd);
  const pid_t pid = spawn_helper(spec);
  ::close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  std::set<int> listed;
  std::istringstream words(out);
  for (int fd; words >> fd;) listed.insert(fd);
  return listed;
}

TEST(HelperSpawn, AHelperHoldsOnlyItsStandardStreamsAndTheDescriptorsNamed) {
  // A descriptor of this program that any careless child would inherit.
  const int open_here = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(open_here, 0);
  const int stray = ::fcntl(open_here, F_DUPFD, 200);
  const int kept = ::fcntl(open_here, F_DUPFD_CLOEXEC, 210);
  ::close(open_here);
  ASSERT_GE(stray, 200);
  ASSERT_GE(kept, 210);
  // ls's own listing of the folder is its descriptor 3.
  EXPECT_EQ(helper_descriptors({}), (std::set<int>{0, 1, 2, 3}));
  EXPECT_EQ(helper_descriptors({kept}), (std::set<int>{0, 1, 2, 3, kept}));
  ::close(stray);
  ::close(kept);
}

// What a helper started with `env` says its temporary folders are.
std::string helper_temporary_folders(std::vector<std::string> env) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = spawn_helper(HelperSpawn({"/bin/sh", "-c", "printf '%s|%s' \"$TMPDIR\" \"$TEST_TMPDIR\""})
                                     .with_env(std::move(env))
                                     .with_output(fds[1]));
  ::close(fds[1]);
  std::string out;
  read_to_end(fds[0], out, std::chrono::steady_clock::now() + 60s);
  ::close(fds[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return out;
}

// A helper given an environment of its own (the program under test with a
// home of its own, a sound server) still writes its temporary files inside
// the test's temporary folder, which the test's runner checks and removes,
// unless that environment names another.
TEST(HelperSpawn, AHelperGivenItsOwnEnvironmentKeepsTheTestsTemporaryFolder) {
  const TempDir mine("bv-helper-tmp"), named("bv-helper-named");
  // This program's temporary folder for the test, given back after it.
  struct Folders {
    std::optional<std::string> tmpdir, test_tmpdir;
    explicit Folders(const std::string& to) {
      if (const char* v = std::getenv("TMPDIR")) tmpdir = v;
      if (const char* v = std::getenv("TEST_TMPDIR")) test_tmpdir = v;
      ::setenv("TMPDIR", to.c_str(), 1);
      ::setenv("TEST_TMPDIR", to.c_str(), 1);
    }
    ~Folders() {
      tmpdir ? ::setenv("TMPDIR", tmpdir->c_str(), 1) : ::unsetenv("TMPDIR");
      test_tmpdir ? ::setenv("TEST_TMPDIR", test_tmpdir->c_str(), 1) : ::unsetenv("TEST_TMPDIR");
    }
  } here(mine.path().string());
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string folders;
  };
  const std::string m = mine.path().string(), n = named.path().string();
  const Case cases[] = {
      {"none named", {"PATH=/usr/bin:/bin"}, m + "|" + m},
      {"its own named", {"PATH=/usr/bin:/bin", "TMPDIR=" + n, "TEST_TMPDIR=" + n}, n + "|" + n},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(helper_temporary_folders(c.env), c.folders);
  }
}

TEST(HelperSpawn, DISABLED_StartsAndDies) {
  report_helper_and_die(spawn_helper(HelperSpawn({"/bin/sleep", "600"})));
}

TEST(HelperSpawn, AHelperEndsWithATestProgramKilledMidRun) {
  EXPECT_TRUE(helper_dies_with_its_test("HelperSpawn.DISABLED_StartsAndDies"));
}

// The program under test ends on SIGTERM; its web engine's processes write
// what they hold once it has gone. Ending the group must let them, and still
// leave nothing of the group behind.
TEST(HelperSpawn, EndingAGroupLetsItsMembersFinishAfterTheLeaderAndKillsWhatLingers) {
  const TempDir folder;
  struct Case {
    const char* name;
    const char* member;  // run in the background by the leader; $$ is the leader
    bool writes;
    std::chrono::milliseconds grace;
  };
  const Case cases[] = {
      {"finishes", "trap '' TERM; while kill -0 $$ 2>/dev/null; do sleep 0.05; done; sleep 0.3; echo done > \"$F\"",
       true, 30s},
      {"lingers", "trap '' TERM; exec sleep 600", false, 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = (folder / (std::string("member-") + c.name + ".txt")).string();
    const std::string script = std::string("trap 'exit 0' TERM; (") + c.member + ") & while :; do sleep 0.05; done";
    const pid_t leader = spawn_helper(
        HelperSpawn({"/bin/sh", "-c", script}).with_env({"F=" + file, "PATH=/usr/bin:/bin"}).in_own_group());
    ASSERT_GT(leader, 0);
    // The member is running before the leader is asked to end.
    const auto members = [&] {
      int n = 0;
      for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (std::isdigit(static_cast<unsigned char>(name[0])) && ::getpgid(std::stoi(name)) == leader) ++n;
      }
      return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (members() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_GE(members(), 2);
    end_helper(leader, true, SIGTERM, c.grace);
    EXPECT_FALSE(group_has_runners(leader));
    EXPECT_EQ(std::filesystem::exists(file), c.writes);
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::testing

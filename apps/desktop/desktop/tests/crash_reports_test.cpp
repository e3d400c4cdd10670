/*
 * Checks how a panic becomes crash files and how these are read back. Writing a panic adds a line
 * to a readable log, a mark to be counted and a record with a reduced path and line number.
 * Counting and taking consume marks and records separately, each through a claim file that an
 * interrupted run may leave behind. The last test installs the real hook in a child process and
 * lets it die from a signal.
 */
#include "desktop/crash_reports.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace bv::desktop {
namespace {
namespace BV_UNITY_ID {

using testing::read_text;
using testing::TempDir;

// Each row pairs a path and an optional home directory with the shortened form. With home
// /home/user the first path loses "app" as well and gives src/main.cpp; without a home it keeps
// app/src/main.cpp. A home of "/" or "" counts as none, and backslashes come out as slashes.
TEST(CrashPath, Reduction) {
  struct Case {
    const char* path;
    std::optional<std::string_view> home;
    const char* expect;
  };
  const Case cases[] = {
      {"/home/user/work/app/src/main.cpp", "/home/user", "src/main.cpp"},
      {"/home/user/work/app/src/main.cpp", std::nullopt, "app/src/main.cpp"},
      {"/home/user/work/app/src/main.cpp", "/", "app/src/main.cpp"},
      {"/home/user/work/app/src/main.cpp", "", "app/src/main.cpp"},
      {"/build/x/.deps/npm/node_modules/tree-sitter/lib/src/parser.c", std::nullopt, "tree-sitter/lib/src/parser.c"},
      {"/usr/include/c++/12/bits/stl_vector.h", std::nullopt, "bits/stl_vector.h"},
      {"/work/main/components/base/src/panic.cpp", "/work", "components/base/src/panic.cpp"},
      {"/work/main/apps/desktop/desktop/src/setup.cpp", std::nullopt, "apps/desktop/desktop/src/setup.cpp"},
      {"C:\\build\\x\\src\\lib.cpp", std::nullopt, "x/src/lib.cpp"},
      {"src/foo.cpp", std::nullopt, "src/foo.cpp"},
  };
  for (const auto& c : cases) EXPECT_EQ(reduce_panic_path(c.path, c.home), c.expect) << c.path;
}

TEST(CrashRecord, Parsing) {
  struct Case {
    const char* line;
    bool ok;
  };
  // A record has exactly the two keys, in either order. The line must be a whole number that fits
  // 32 unsigned bits: 4294967295 passes, 4294967296 does not.
  const Case cases[] = {
      {R"({"file":"src/a.cpp","line":12})", true},
      {R"({"line":0,"file":"x"})", true},
      {R"({"file":"src/a.cpp","line":12,"extra":1})", false},
      {R"({"file":"","line":1})", false},
      {R"({"file":"src/a.cpp","line":-1})", false},
      {R"({"file":"src/a.cpp","line":1.5})", false},
      {R"({"file":"src/a.cpp","line":4294967296})", false},
      {R"({"file":"src/a.cpp"})", false},
      {"xxxx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_crash_record(c.line).has_value(), c.ok) << c.line;
  std::string long_file(121, 'a');
  EXPECT_FALSE(parse_crash_record(R"({"file":")" + long_file + R"(","line":1})"));
  auto r = parse_crash_record(R"({"file":"src/a.cpp","line":4294967295})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->line, 4294967295u);
  // The record line holds neither value; parsing adds the system and architecture.
  EXPECT_EQ(r->os, "linux");
  EXPECT_EQ(r->arch, "x86_64");
}

class CrashFilesTest : public ::testing::Test {
 protected:
  CrashFiles files() const { return crash_files(dir_ / "crash.log", dir_ / "crash-pending"); }
  // The default message contains the word "secret", which a later test searches the written files
  // for.
  void panic_at(unsigned line, std::string message = "secret words the user said") {
    write_crash_record(files(), PanicInfo{"command note_put", std::move(message), "/w/apps/desktop/x.cpp", line},
                       1700000000);
  }
  TempDir dir_;
};

TEST_F(CrashFilesTest, TwentyFivePanicsCountTwentyFiveAndTakeTwenty) {
  for (unsigned i = 1; i <= 25; ++i) panic_at(i);
  CrashReports reports(dir_ / "crash-pending");
  EXPECT_EQ(reports.count(), 25u);
  EXPECT_EQ(reports.count(), 0u);
  auto taken = reports.take();
  ASSERT_EQ(taken.size(), 20u);
  EXPECT_EQ(taken.front().file, "apps/desktop/x.cpp");
  EXPECT_EQ(taken.front().line, 1u);
  EXPECT_EQ(taken.back().line, 20u);
  EXPECT_TRUE(reports.take().empty());
  panic_at(99);
  EXPECT_EQ(reports.count(), 1u);
  ASSERT_EQ(reports.take().size(), 1u);
}

TEST_F(CrashFilesTest, FilesArePrivateAndHoldNoMessage) {
  panic_at(7);
  for (const char* name : {"crash.log", "crash-pending", "crash-pending.reports"}) {
    EXPECT_EQ(testing::file_mode(dir_ / name), 0600u) << name;
    EXPECT_EQ(read_text(dir_ / name).find("secret"), std::string::npos) << name;
  }
  // The log keeps the full path and the context, while the record below has the reduced path and
  // no context.
  EXPECT_EQ(read_text(dir_ / "crash.log"), "[unix:1700000000] panic at /w/apps/desktop/x.cpp:7: in command note_put\n");
  EXPECT_EQ(read_text(dir_ / "crash-pending.reports"), "{\"file\":\"apps/desktop/x.cpp\",\"line\":7}\n");
}

TEST_F(CrashFilesTest, CountAndTakeKeepToTheirOwnClaims) {
  auto f = files();
  panic_at(1);
  panic_at(2);
  // An interrupted count left marks in its claim; an interrupted take left a record in its own.
  testing::write_text(f.count_claim, "xxx");
  testing::write_text(f.take_claim, "{\"file\":\"left.cpp\",\"line\":5}\n");
  CrashReports reports(dir_ / "crash-pending");
  // Three marks left in the claim plus two new panics make five.
  EXPECT_EQ(reports.count(), 5u);
  auto taken = reports.take();
  // One record left in the claim plus two new ones make three, with the older one first.
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0].file, "left.cpp");
  EXPECT_FALSE(std::filesystem::exists(f.count_claim));
  EXPECT_FALSE(std::filesystem::exists(f.take_claim));
}

TEST_F(CrashFilesTest, SkippedLinesDoNotCountTowardTheTwentyAndCrlfLinesParse) {
  std::string text;
  for (int i = 0; i < 5; ++i) text += "not a record\n";
  for (int i = 1; i <= 25; ++i) text += "{\"file\":\"f.cpp\",\"line\":" + std::to_string(i) + "}\r\n";
  testing::write_text(files().reports, text);
  CrashReports reports(dir_ / "crash-pending");
  auto taken = reports.take();
  ASSERT_EQ(taken.size(), 20u);
  EXPECT_EQ(taken.front().line, 1u);
  EXPECT_EQ(taken.back().line, 20u);
}

TEST_F(CrashFilesTest, HandEditedLineIsSkippedAndMissingFilesMeanNothing) {
  CrashReports reports(dir_ / "crash-pending");
  EXPECT_EQ(reports.count(), 0u);
  EXPECT_TRUE(reports.take().empty());
  // The extra key rules out the first line. The second has no closing newline and still counts as
  // a full record.
  testing::write_text(files().reports, "{\"file\":\"a\",\"line\":1,\"x\":2}\n{\"file\":\"b\",\"line\":2}");
  auto taken = reports.take();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].file, "b");
}

TEST_F(CrashFilesTest, HookRecordsBoundaryPanicsAndFatalSignals) {
  // The signal ends the process, so a child takes it, and the hook is not installed in the test
  // process.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    install_panic_hook(dir_ / "crash.log", dir_ / "crash-pending");
    (void)catch_panic("worker", [] { panic("boom"); });
    ::raise(SIGSEGV);
    // Reached only if the signal did not end the child. Leaving this way skips the test runner's
    // own shutdown, and the parent's signal check then fails.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  std::string log = read_text(dir_ / "crash.log");
  EXPECT_NE(log.find("crash_reports_test.cpp"), std::string::npos) << log;
  EXPECT_NE(log.find("] fatal signal 11\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("boom"), std::string::npos);
  CrashReports reports(dir_ / "crash-pending");
  // The caught panic and the signal each leave a mark, but only the panic has a source location,
  // so a single record follows.
  EXPECT_EQ(reports.count(), 2u);
  auto taken = reports.take();
  ASSERT_EQ(taken.size(), 1u);
  // The file name is 22 characters long, so this checks that the reduced path ends with it.
  EXPECT_EQ(taken[0].file.find("crash_reports_test.cpp") + 22, taken[0].file.size());
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop

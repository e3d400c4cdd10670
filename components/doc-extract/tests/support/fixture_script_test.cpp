// The fixture scripts start LibreOffice (and qpdf, img2pdf) with a temporary
// folder of their own: a start that fails leaves its temporary files in there,
// and the script removes it however it ends, so nothing of a failed start
// reaches the tests' shared temporary folder; a run the script gives up on
// ends with everything it started.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test-support/poll.hpp"
#include "test-support/temp_dir.hpp"

namespace bv::doc_extract {
namespace {
namespace BV_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

TEST(FixtureScripts, AFailedLibreOfficeStartLeavesNothingInTheTemporaryFolder) {
  struct Row {
    const char* script;
    const char* args;
  };
  const Row rows[] = {{BV_OFFICE_FIXTURE_SCRIPT, ""}, {BV_PDF_FIXTURE_SCRIPT, ""}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.script);
    bv::testing::TempDir scratch("bv-fixture-script");
    const fs::path bin = scratch.path() / "bin", tmp = scratch.path() / "tmp", out = scratch.path() / "out";
    fs::create_directories(bin);
    fs::create_directories(tmp);
    fs::create_directories(out);
    // A LibreOffice that fails its start as a real one now and then does:
    // its temporary file is made, nothing is converted.
    const fs::path started = scratch.path() / "soffice-started";
    {
      std::ofstream stand_in(bin / "soffice");
      stand_in << "#!/bin/sh\n: > " << quoted(started) << "\n: > \"${TMPDIR:-/tmp}/lu$$abc.tmp\"\nexit 1\n";
    }
    fs::permissions(bin / "soffice", fs::perms::owner_all);
    const std::string cmd = "TMPDIR=" + quoted(tmp) + " PATH=" + quoted(bin) + ":\"$PATH\" " BV_PDF_PYTHON " -B " +
                            std::string(row.script) + " " + quoted(out) + " " + row.args + " >/dev/null 2>&1";
    EXPECT_NE(std::system(cmd.c_str()), 0) << "the script went on as if LibreOffice had converted";
    ASSERT_TRUE(fs::exists(started)) << "the script failed before it started LibreOffice";
    for (const auto& left : fs::directory_iterator(tmp)) ADD_FAILURE() << "left in TMPDIR: " << left.path();
  }
}

// Whether the process has ended (a zombie has: only its parent's wait is left).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// A LibreOffice run is a process that starts another and waits for it (its
// start-up program starts the office itself): when the office script fails
// while other runs still go, each of them ends whole, never only the process
// the script started, which left the office converting into folders the
// script removed.
TEST(FixtureScripts, TheRunsStillGoingWhenTheOfficeScriptFailsEndWithEverythingTheyStarted) {
  bv::testing::TempDir scratch("bv-fixture-script");
  const fs::path bin = scratch.path() / "bin", out = scratch.path() / "out", offices = scratch.path() / "offices";
  fs::create_directories(bin);
  fs::create_directories(out);
  fs::create_directories(offices);
  {
    // One format's starts fail once the other formats' runs have started
    // their offices, which would go on converting.
    std::ofstream stand_in(bin / "soffice");
    stand_in << "#!/bin/sh\n"
                "case \" $* \" in *\" docx \"*)\n"
                "  n=0\n"
                "  while [ \"$(ls " << quoted(offices) << " | wc -l)\" -lt 2 ] && [ $n -lt 2400 ]; do sleep 0.05; n=$((n+1)); done\n"
                "  exit 1 ;;\n"
                "esac\n"
                "sleep 600 &\n"
                "echo $! > " << quoted(offices) << "/$$\n"
                "wait\n";
  }
  fs::permissions(bin / "soffice", fs::perms::owner_all);
  const std::string cmd = "PATH=" + quoted(bin) + ":\"$PATH\" " BV_PDF_PYTHON " -B " BV_OFFICE_FIXTURE_SCRIPT " " +
                          quoted(out) + " >/dev/null 2>&1";
  EXPECT_NE(std::system(cmd.c_str()), 0) << "the script went on as if LibreOffice had converted";
  std::vector<pid_t> started;
  for (const auto& f : fs::directory_iterator(offices)) {
    pid_t pid = 0;
    if (std::ifstream(f.path()) >> pid && pid > 0) started.push_back(pid);
  }
  EXPECT_EQ(started.size(), 2u) << "the other formats' runs did not start their offices";
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (pid_t pid : started) {
    EXPECT_TRUE(bv::testing::poll_until([&] { return ended(pid); }, deadline))
        << "an office of a run the script gave up on still runs: " << pid;
    // Whatever the script left is this test's to end.
    if (!ended(pid) && bv::testing::read_text("/proc/" + std::to_string(pid) + "/comm") == "sleep\n") ::kill(pid, SIGKILL);
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::doc_extract

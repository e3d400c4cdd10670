// The fixture scripts start LibreOffice (and qpdf, img2pdf) with a temporary
// folder of their own: a start that fails leaves its temporary files in there,
// and the script removes it however it ends, so nothing of a failed start
// reaches the tests' shared temporary folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "test-support/temp_dir.hpp"

namespace bv::doc_extract {
namespace {
namespace BV_UNITY_ID {

namespace fs = std::filesystem;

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

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::doc_extract

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/atomic_file.hpp"

namespace {
namespace BV_UNITY_ID {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "bv-base-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(AtomicFile, InterruptedWriteLeavesOldFileAndNextWriteClearsPartial) {
  TempDir dir;
  fs::path target = dir.path / "prefs.json";
  ASSERT_TRUE(bv::write_file_atomic(target, std::string_view("{\"v\":1}")).has_value());

  // A write that died before its rename leaves only a partial file behind.
  fs::path partial = bv::partial_path_for(target);
  EXPECT_EQ(partial.filename(), "prefs.json.partial");
  { std::ofstream(partial) << "{\"v\":2, trunc"; }
  EXPECT_EQ(slurp(target), "{\"v\":1}");

  ASSERT_TRUE(bv::write_file_atomic(target, std::string_view("{\"v\":3}")).has_value());
  EXPECT_EQ(slurp(target), "{\"v\":3}");
  EXPECT_FALSE(fs::exists(partial));
}

TEST(AtomicFile, ModesAreExactDespiteUmask) {
  TempDir dir;
  mode_t old = ::umask(077);
  ASSERT_TRUE(bv::write_file_atomic(dir.path / "pub", std::string_view("x"), bv::kPublicFileMode).has_value());
  ::umask(old);
  ASSERT_TRUE(bv::write_file_atomic(dir.path / "priv", std::string_view("x")).has_value());
  ASSERT_TRUE(bv::ensure_dir(dir.path / "a" / "b").has_value());
  EXPECT_EQ(mode_of(dir.path / "pub"), 0644u);
  EXPECT_EQ(mode_of(dir.path / "priv"), 0600u);
  EXPECT_EQ(mode_of(dir.path / "a" / "b"), 0700u);
}

// Folders are made beneath their root only: a root that is gone (a data
// folder deleted under the running program) is never made again.
TEST(MakeDirsWithin, MakesOnlyBeneathARootThatIsThere) {
  TempDir dir;
  const fs::path root = dir.path / "data";
  fs::create_directories(root);
  { std::ofstream(root / "file") << "x"; }
  struct Case {
    const char* name;
    fs::path root;
    fs::path folder;
    int error;  // 0: made
  };
  const std::vector<Case> cases = {
      {"nested", root, root / "models" / "one", 0},
      {"again", root, root / "models" / "one", 0},
      {"the root itself", root, root, 0},
      {"a root that is gone", dir.path / "gone", dir.path / "gone" / "models", ENOENT},
      {"a root that is a file", root / "file", root / "file" / "x", ENOTDIR},
      {"a part that is a file", root, root / "file" / "x", ENOTDIR},
      {"outside the root", root, dir.path / "other", EINVAL},
      {"above the root", root, root / ".." / "other", EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::error_code ec = bv::make_dirs_within(c.root, c.folder);
    EXPECT_EQ(ec.value(), c.error) << ec.message();
    EXPECT_EQ(fs::is_directory(c.folder), c.error == 0);
  }
  EXPECT_FALSE(fs::exists(dir.path / "gone"));
  EXPECT_FALSE(fs::exists(dir.path / "other"));
  EXPECT_EQ(mode_of(root / "models" / "one"), 0700u);
}

TEST(AtomicFile, FailedWriteReportsErrorAndLeavesNoPartial) {
  TempDir dir;
  fs::path target = dir.path / "missing-folder" / "file";
  auto r = bv::write_file_atomic(target, std::string_view("x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("cannot create"), std::string::npos);

  // Renaming over a non-empty folder fails after the bytes were written.
  fs::create_directories(dir.path / "busy" / "child");
  auto r2 = bv::write_file_atomic(dir.path / "busy", std::string_view("x"));
  ASSERT_FALSE(r2.has_value());
  EXPECT_FALSE(fs::exists(bv::partial_path_for(dir.path / "busy")));
}

TEST(ReadFile, RefusesFilesOverTheCap) {
  TempDir dir;
  ASSERT_TRUE(bv::write_file_atomic(dir.path / "f", std::string_view("0123456789")).has_value());
  EXPECT_EQ(bv::read_file(dir.path / "f", 10).value(), "0123456789");
  EXPECT_FALSE(bv::read_file(dir.path / "f", 9).has_value());
  EXPECT_FALSE(bv::read_file(dir.path / "nope", 9).has_value());
}

}  // namespace BV_UNITY_ID
}  // namespace

/*
 * Checks that walk_check_path, asked about one relative path, gives the same answer as a full
 * walk_folder_root over the same tree and rules. The first test builds a tree with many grounds
 * for leaving a file out, lists it independently with list_all, and compares each verdict with the
 * listed file or skipped entry of the walk. The second passes paths that are malformed, missing or
 * name a directory, and pins the error for each.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "folder-index/walk.hpp"
#include "support/tree.hpp"

namespace bv::folder_index {
namespace {
namespace BV_UNITY_ID {

namespace fs = std::filesystem;
using testing::TempTree;

// Every non-directory below root, found without the walk's own rules.
void list_all(const fs::path& root, const fs::path& dir, std::vector<std::string>& out) {
  for (const auto& e : fs::directory_iterator(dir)) {
    const auto rel = e.path().lexically_relative(root).string();
    // is_directory() follows links, so without the second test a link to a directory would be
    // descended into instead of being listed as an entry itself.
    if (e.is_directory() && !e.is_symlink()) {
      list_all(root, e.path(), out);
    } else {
      out.push_back(rel);
    }
  }
}

TEST(CheckPath, SameVerdictAsTheWholeWalkForEveryFile) {
  TempTree t("check");
  t.write(".gitignore", "*.log\nignored-dir/\nsub/skip.txt\n");
  t.write("sub/.ignore", "local.tmp\n");
  t.write("docs/a.md");
  t.write("docs/deep/b.txt");
  t.write("x.log");
  t.write("sub/deeper/y.log");
  t.write("sub/skip.txt");
  t.write("sub/local.tmp");
  t.write("ignored-dir/inner.txt");
  t.write("node_modules/pkg/index.js");
  t.write("yarn.lock");
  t.write("lib.bundle.js");
  // The explicit length 3 keeps the NUL byte; built from the bare literal, the string would stop
  // after the a and the file would be plain text.
  t.write("data.bin", std::string("a\0b", 3));
  t.write("id_rsa");
  t.write("excluded/e.txt");
  t.write("kept/app.min.js");
  t.sized("huge.txt", kWalkSizeLimit + 1);
  t.symlink("docs/a.md", "link.md");
  t.symlink("docs", "dirlink");
  t.fifo("pipe");
  t.write("bad\xff/n.txt");
  t.write("empty.txt", "");
  const std::vector<WalkRule> rules = {{WalkRule::Kind::Exclude, "excluded/**"},
                                       {WalkRule::Kind::Include, "kept/*.js"}};

  const FolderSnapshot s = walk_folder_root(t.root(), rules);
  std::vector<std::string> all;
  list_all(t.root(), t.root(), all);
  // The tree above holds 22 non-directories, so a listing that came back short fails here instead
  // of leaving the loop little to compare.
  ASSERT_GT(all.size(), 20u);
  std::set<SkipReason::Kind> kinds;
  for (const std::string& rel : all) {
    const auto verdict = walk_check_path(t.root(), rel, rules);
    const auto listed = std::find_if(s.files.begin(), s.files.end(),
                                     [&](const SnapshotFile& f) { return f.relative_path == rel; });
    if (listed != s.files.end()) {
      ASSERT_TRUE(verdict) << rel << ": " << verdict.error().reason.message();
      EXPECT_EQ(*verdict, *listed);
      continue;
    }
    ASSERT_FALSE(verdict) << rel;
    // The walk records the file itself or the directory that kept it out.
    const auto recorded = std::find_if(s.skipped.begin(), s.skipped.end(), [&](const SkippedEntry& e) {
      const auto r = fs::path(rel);
      // Climbs from the file to its topmost directory: node_modules/pkg/index.js is tried first,
      // then node_modules/pkg, then node_modules, which is the recorded one. A relative path ends
      // in an empty parent, which stops the loop.
      for (fs::path p = r; !p.empty(); p = p.parent_path()) {
        if (e.path == t.root() / p) return true;
      }
      return false;
    });
    ASSERT_NE(recorded, s.skipped.end()) << rel;
    // Entries compare by path as well as reason, so the single check must name the same excluding
    // directory as the walk did.
    EXPECT_EQ(verdict.error(), *recorded) << rel;
    kinds.insert(recorded->reason.kind);
  }
  // Every one of the seven kinds must have come up, or some kind would go uncompared without
  // notice.
  EXPECT_EQ(kinds.size(), 7u);
}

TEST(CheckPath, PathsThatLeaveTheRootOrNameNoFile) {
  TempTree t("check-bad");
  t.write("a/b.txt");
  const auto outside = SkipReason::unreadable(std::string(kOutsideRootMessage));
  // The last two would resolve to the existing a/b.txt, yet they are refused as well: the relative
  // path must be in its plain form, without empty or dot pieces.
  for (const char* rel : {"", "/etc/passwd", "../x", "a/../../x", "a//b.txt", "./a/b.txt"}) {
    const auto v = walk_check_path(t.root(), rel, {});
    ASSERT_FALSE(v) << rel;
    EXPECT_EQ(v.error().reason, outside) << rel;
  }
  EXPECT_EQ(walk_check_path(t.root(), "a/gone.txt", {}).error(),
            (SkippedEntry{SkipReason::unreadable("No such file or directory (os error 2)"), t / "a/gone.txt"}));
  // Here a regular file stands where a directory is needed, which the system reports differently
  // from a missing name.
  EXPECT_EQ(walk_check_path(t.root(), "a/b.txt/c", {}).error().reason,
            SkipReason::unreadable("Not a directory (os error 20)"));
  EXPECT_EQ(walk_check_path(t.root(), "a", {}).error().reason, SkipReason::unreadable("Is a directory (os error 21)"));
  EXPECT_TRUE(walk_check_path(t.root(), "a/b.txt", {}));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::folder_index

// The tests run as root, for whom permissions do not apply; the walk runs in
// a child that drops to an unprivileged user.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "test-support/as_nobody.hpp"
#include "folder-index/walk.hpp"
#include "support/tree.hpp"

namespace bv::folder_index {
namespace {
namespace BV_UNITY_ID {

using testing::TempTree;

using bv::testing::as_nobody;

TEST(WalkPermissions, UnreadableDirectoriesAndFilesAreRecordedAndTheWalkGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  TempTree t("perm");
  t.write("a.txt");
  t.write("closed/inner.txt");
  t.write("locked.txt");
  t.write("z.txt");
  ::chmod((t / "closed").c_str(), 0000);
  ::chmod((t / "locked.txt").c_str(), 0000);
  // The child hands its findings back as text, because a failed expectation recorded in another
  // process would not reach this test's result. Each mismatch adds a phrase.
  const std::string report = as_nobody([&]() -> std::string {
    const auto s = walk_folder_root(t.root(), {});
    const auto denied = SkipReason::unreadable("Permission denied (os error 13)");
    std::string out;
    if (s.files.size() != 2 || s.files[0].relative_path != "a.txt" || s.files[1].relative_path != "z.txt") {
      out += "files are not a.txt and z.txt; ";
    }
    // The entries are in name order, closed before locked.txt, and inner.txt has none of its own
    // because its directory could not be listed.
    const std::vector<SkippedEntry> want = {{denied, t / "closed"}, {denied, t / "locked.txt"}};
    if (s.skipped != want) {
      out += "skipped:";
      for (const auto& e : s.skipped) out += " " + e.path.string() + "=" + e.reason.message();
    }
    if (denied.message() != "could not be read: Permission denied (os error 13)") out += " message differs";
    // Asking for the file inside must give the entry of the closed directory, path included, just
    // as the walk recorded it.
    const auto check = walk_check_path(t.root(), "closed/inner.txt", {});
    if (check || check.error() != want[0]) out += " check of closed/inner.txt differs";
    return out;
  });
  // An empty report means that every comparison in the child held; otherwise the failure prints
  // what differed.
  EXPECT_EQ(report, "");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::folder_index

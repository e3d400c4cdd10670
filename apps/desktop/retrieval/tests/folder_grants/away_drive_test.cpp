// A drive mounted below a kept folder (a tmpfs in a private user and mount
// namespace) and unmounted while the program runs: the folder's rescan
// worker takes the drive's files out of searches, the folder list names the
// drive and opening one of its files says the drive isn't connected; mounted
// again, all of it comes back. The index is never touched meanwhile.
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>

#include "folder_fixture.hpp"
#include "retrieval/folder_status.hpp"
#include "retrieval/passages.hpp"
#include "test-support/private_mounts.hpp"

namespace bv::retrieval::testing {
namespace {
namespace BV_UNITY_ID {

class AwayDriveTest : public FolderGrantTest {};

TEST_F(AwayDriveTest, AnUnmountedInnerDrivesFilesLeaveSearchAndComeBackWithIt) {
  if (!bv::testing::can_mount_privately()) GTEST_SKIP() << "no user namespaces here";
  fail_loads_ = true;  // the catch-ups the unmount and mount set off index nothing
  const fs::path usb = root_ / "usb";
  fs::create_directories(usb);
  run_in_child([&] {
    ASSERT_TRUE(bv::testing::enter_private_mounts());
    const auto mount_drive = [&] {
      ASSERT_EQ(::mount("drive", usb.c_str(), "tmpfs", 0, nullptr), 0);
      write_text(usb / "keeper.md", "kept on the drive");
    };
    mount_drive();
    write_text(root_ / "top.md", "kept in the folder");
    // Indexed as a run leaves it: a passage of each file and the drive
    // recorded below the folder.
    const std::string id = record_kept(root_);
    write_file(id, "usb/keeper.md", {"k1"});
    write_file(id, "top.md", {"t1"});
    struct stat st {};
    ASSERT_EQ(::stat(root_.c_str(), &st), 0);
    {
      auto index = state_->local_index.lock();
      ASSERT_OK(local_retrieval::store_set_recorded_root(
          **index, id, local_retrieval::RecordedRoot{static_cast<std::uint64_t>(st.st_dev), false, {"usb"}}));
    }
    ASSERT_TRUE(spawn_worker(id, root_));

    const auto found = [&] {
      std::vector<std::string> paths;
      auto hits = retrieve_passages_for_vector(*state_, *app_, "text", std::vector<float>{0.5F, -1.0F}, 10, false);
      EXPECT_TRUE(hits.has_value()) << hits.error();
      if (hits)
        for (const auto& hit : *hits) paths.push_back(hit.relative_path);
      std::sort(paths.begin(), paths.end());
      return paths;
    };
    // The worker looks again at every watcher batch and every 10 s of its clock.
    const auto found_after_a_look = [&](const std::vector<std::string>& wanted) {
      return eventually([&] {
        folder_clock_.advance(std::chrono::seconds(10));
        return found() == wanted;
      });
    };
    const auto away_dirs = [&] {
      auto listed = list_folder_grants(*state_, {});
      EXPECT_TRUE(listed.has_value()) << listed.error();
      return listed && listed->size() == 1 ? (*listed)[0].unmounted_dirs : std::vector<std::string>{"<no folder>"};
    };
    const std::vector<std::string> both{"top.md", "usb/keeper.md"};
    EXPECT_EQ(found(), both);

    ASSERT_EQ(::umount(usb.c_str()), 0);
    EXPECT_TRUE(found_after_a_look({"top.md"}));
    EXPECT_EQ(away_dirs(), std::vector<std::string>{"usb"});
    auto opened = read_kept_file(*state_, id, "usb/keeper.md");
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), kKeptFileDriveAwayText);
    EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM chunks WHERE version_removed IS NULL"), "2");

    mount_drive();
    EXPECT_TRUE(found_after_a_look(both));
    EXPECT_TRUE(away_dirs().empty());
    EXPECT_TRUE(read_kept_file(*state_, id, "usb/keeper.md").has_value());
    stop_workers();
    EXPECT_EQ(::umount(usb.c_str()), 0);
  });
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::retrieval::testing

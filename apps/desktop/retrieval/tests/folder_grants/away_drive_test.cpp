// A drive mounted below a kept folder (a tmpfs in a private user and mount
// namespace) and unmounted while the program runs: the folder's rescan
// worker takes the drive's files out of searches, the folder list names the
// drive and opening one of its files says the drive isn't connected; mounted
// again, all of it comes back. The index is never touched meanwhile, also
// when an automounter takes the drive's directory with it. A drive below the
// folder that stops answering costs only its own files.
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>

#include "folder-index/reach.hpp"
#include "folder_fixture.hpp"
#include "retrieval/folder_status.hpp"
#include "retrieval/passages.hpp"
#include "test-support/held_call.hpp"
#include "test-support/held_file_read.hpp"
#include "test-support/private_mounts.hpp"
#include "test-support/threads.hpp"

namespace bv::retrieval::testing {
namespace {
namespace BV_UNITY_ID {

class AwayDriveTest : public FolderGrantTest {
 protected:
  // The worker looks again at every watcher batch and every 10 s of its clock.
  bool found_after_a_look(const std::vector<std::string>& wanted) {
    return eventually([&] {
      folder_clock_.advance(std::chrono::seconds(10));
      return found_files() == wanted;
    });
  }
  std::string live_chunks(std::string_view path) {
    return scalar(db(), "SELECT COUNT(*) FROM chunks WHERE version_removed IS NULL AND relative_path = '" +
                            std::string(path) + "'");
  }
  void record_drive(const std::string& id, const fs::path& root, const std::string& dir) {
    struct stat st {};
    ASSERT_EQ(::stat(root.c_str(), &st), 0);
    auto index = state_->local_index.lock();
    ASSERT_OK(local_retrieval::store_set_recorded_root(
        **index, id, local_retrieval::RecordedRoot{static_cast<std::uint64_t>(st.st_dev), false, {dir}}));
  }
  // A kept folder with a file on its drive "usb", one beside it and one to
  // delete, each indexed as one passage, and the drive recorded.
  std::string keep_folder_with_a_drive() {
    write_text(root_ / "usb" / "keeper.md", "kept on the drive");
    write_text(root_ / "top.md", "kept in the folder");
    write_text(root_ / "old.md", "deleted while the drive hangs");
    std::string id = record_kept(root_);
    write_file(id, "usb/keeper.md", {"k1"});
    write_file(id, "top.md", {"t1"});
    write_file(id, "old.md", {"o1"});
    record_drive(id, root_, "usb");
    return id;
  }
  // A wake from sleep: the worker catches the folder up.
  void wake() { folder_clock_.set_wall(folder_clock_.wall_now() + std::chrono::seconds(120)); }
  // Whether at most `most` walks' threads (a walk and its readers) still run,
  // within a generous deadline.
  static bool walk_threads_at_most(std::size_t most) {
    return eventually([&] { return bv::testing::live_threads_named({"folder-walk"}) <= most; });
  }
};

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
    record_drive(id, root_, "usb");
    ASSERT_TRUE(spawn_worker(id, root_));

    const auto away_dirs = [&] {
      auto listed = list_folder_grants(*state_, {});
      EXPECT_TRUE(listed.has_value()) << listed.error();
      return listed && listed->size() == 1 ? (*listed)[0].unmounted_dirs : std::vector<std::string>{"<no folder>"};
    };
    const std::vector<std::string> both{"top.md", "usb/keeper.md"};
    EXPECT_EQ(found_files(), both);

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

// A drive below the folder whose look never comes back (as a stat of a
// hung mount does): only its files leave searches, the card and an open of
// one of them say it isn't answering, and the folder's catch-ups still run,
// leaving what the index holds of the drive alone.
TEST_F(AwayDriveTest, AHungInnerDriveCostsOnlyItsOwnFiles) {
  fail_loads_ = true;  // the catch-up removes, and has nothing to embed first
  auto held = std::make_shared<bv::testing::HeldCall>();
  services_->run_env.root_check_timeout = 200ms;
  services_->run_env.mount_state = [held](const fs::path& dir) {
    if (dir.filename() == "usb") held->pass();
    return local_retrieval::indexer_mount_state(dir);
  };
  const std::string id = keep_folder_with_a_drive();
  ASSERT_TRUE(spawn_worker(id, root_));
  ASSERT_TRUE(held->wait_held(60s));

  EXPECT_TRUE(found_after_a_look({"old.md", "top.md"}));
  auto listed = list_folder_grants(*state_, {});
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_FALSE((*listed)[0].status.unreachable);
  EXPECT_FALSE((*listed)[0].not_answering);
  EXPECT_EQ((*listed)[0].not_answering_dirs, std::vector<std::string>{"usb"});
  EXPECT_TRUE((*listed)[0].unmounted_dirs.empty());
  auto opened = read_kept_file(*state_, id, "usb/keeper.md", services_->run_env);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), kKeptFileNotAnsweringText);
  EXPECT_TRUE(read_kept_file(*state_, id, "top.md", services_->run_env).has_value());

  fs::remove(root_ / "old.md");
  wake();
  EXPECT_TRUE(eventually([&] { return live_chunks("old.md") == "0"; })) << "no catch-up ran";
  EXPECT_EQ(live_chunks("usb/keeper.md"), "1");
  EXPECT_EQ(live_chunks("top.md"), "1");
  EXPECT_TRUE(held->open(60s));
  stop_workers();
}

// A drive below the folder that starts hanging in the middle of a catch-up's
// walk (its step there never comes back, and nor does any look at it since):
// the walk gives it up within the bound and the catch-up goes on with the
// rest of the folder, keeping what the index holds of the drive, whose
// files then leave searches as not answering.
TEST_F(AwayDriveTest, ADriveThatStopsAnsweringDuringAWalkCostsOnlyItsOwnFiles) {
  fail_loads_ = true;  // the catch-up removes, and has nothing to embed first
  auto held = std::make_shared<bv::testing::HeldCall>();
  auto hanging = std::make_shared<std::atomic<bool>>(false);
  services_->run_env.root_check_timeout = 200ms;
  services_->run_env.mount_state = [held, hanging](const fs::path& dir) {
    if (hanging->load() && dir.filename() == "usb") held->pass();
    return local_retrieval::indexer_mount_state(dir);
  };
  services_->run_env.walk_step = [held, hanging](std::string_view place) {
    if (place == "usb" || place.starts_with("usb/")) {
      hanging->store(true);
      held->pass();
    }
  };
  const std::string id = keep_folder_with_a_drive();
  ASSERT_TRUE(spawn_worker(id, root_));
  EXPECT_EQ(found_files(), (std::vector<std::string>{"old.md", "top.md", "usb/keeper.md"}));

  fs::remove(root_ / "old.md");
  wake();
  EXPECT_TRUE(held->wait_held(60s));
  EXPECT_TRUE(eventually([&] { return live_chunks("old.md") == "0"; })) << "the catch-up did not go on";
  EXPECT_EQ(live_chunks("usb/keeper.md"), "1");
  EXPECT_EQ(live_chunks("top.md"), "1");
  EXPECT_TRUE(found_after_a_look({"top.md"}));
  auto listed = list_folder_grants(*state_, {});
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_FALSE((*listed)[0].status.unreachable);
  EXPECT_EQ((*listed)[0].not_answering_dirs, std::vector<std::string>{"usb"});
  EXPECT_TRUE(held->open(60s));
  stop_workers();
  // The given-up walk ends once its step is back, before the tree goes.
  EXPECT_TRUE(walk_threads_at_most(0));
}

// A drive whose looks answer but whose file read hangs (a file whose fetch is
// stuck): the walk that meets it gives it up, and the next catch-up leaves it
// alone while that read is still out, without a second stuck walk, and
// finishes the rest of the folder.
TEST_F(AwayDriveTest, ADriveWhoseFileReadHangsHoldsOneWalkAcrossCatchUps) {
  fail_loads_ = true;  // the catch-ups remove, and have nothing to embed first
  auto held = std::make_shared<bv::testing::HeldCall>();
  auto usb_steps = std::make_shared<std::atomic<int>>(0);
  services_->run_env.root_check_timeout = 200ms;
  // The drive's opening and listing answer; its file's read does not.
  services_->run_env.walk_step = [held, usb_steps](std::string_view place) {
    if ((place == "usb" || place.starts_with("usb/")) && ++*usb_steps >= 3) held->pass();
  };
  write_text(root_ / "older.md", "deleted later");
  const std::string id = keep_folder_with_a_drive();
  write_file(id, "older.md", {"o2"});
  const std::size_t walks_before = bv::testing::live_threads_named({"folder-walk"});
  ASSERT_TRUE(spawn_worker(id, root_));

  fs::remove(root_ / "old.md");
  wake();
  EXPECT_TRUE(held->wait_held(60s));
  // The clock moves past the retry of the watcher's paths, which need the
  // model that fails.
  const auto removed = [&](std::string_view path) {
    return eventually([&] {
      folder_clock_.advance(std::chrono::seconds(10));
      return live_chunks(path) == "0";
    });
  };
  EXPECT_TRUE(removed("old.md")) << "the first catch-up did not go on";
  const int steps = usb_steps->load();
  // The stuck walk, alone.
  EXPECT_TRUE(walk_threads_at_most(walks_before + 1));

  fs::remove(root_ / "older.md");
  wake();
  EXPECT_TRUE(removed("older.md")) << "the second catch-up did not go on";
  EXPECT_EQ(usb_steps->load(), steps);
  EXPECT_TRUE(walk_threads_at_most(walks_before + 1));
  EXPECT_EQ(live_chunks("usb/keeper.md"), "1");
  EXPECT_EQ(live_chunks("top.md"), "1");
  auto listed = list_folder_grants(*state_, {});
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_FALSE((*listed)[0].status.unreachable);
  EXPECT_EQ((*listed)[0].not_answering_dirs, std::vector<std::string>{"usb"});

  EXPECT_TRUE(held->open(60s));
  stop_workers();
  EXPECT_TRUE(walk_threads_at_most(walks_before));
}

// One file whose read never comes back (a files-on-demand fetch that is
// stuck), on the folder's own drive or on a drive below it: its drive is
// held not answering for the fresh time, and within two fresh times every
// reader has the drive's other files back (searches, the card, opening
// them). The stuck file is read once more, since its drive has answered
// since, and that read, hung again, holds nothing but the file; it then
// answers at once. Once its reads come back, it opens.
TEST_F(AwayDriveTest, AReadHeldForGoodLeavesItsDrivesOtherFilesInSearchAndOpenable) {
  folder_index::ReachTestClock reach(std::chrono::minutes(1));
  const std::string id = keep_folder_with_a_drive();
  write_text(root_ / "stuck.md", "stuck on the folder's drive");
  write_text(root_ / "usb" / "stuck.md", "stuck on the drive");
  write_file(id, "stuck.md", {"s1"});
  write_file(id, "usb/stuck.md", {"s2"});
  const std::vector<std::string> all{"old.md", "stuck.md", "top.md", "usb/keeper.md", "usb/stuck.md"};
  struct Case {
    const char* name;
    std::string stuck;
    std::string other;  // on the same drive
    std::vector<std::string> found_while_held;
  };
  for (const Case& c : {Case{"the folder's own drive", "stuck.md", "top.md", {}},
                        Case{"a drive below", "usb/stuck.md", "usb/keeper.md", {"old.md", "stuck.md", "top.md"}}}) {
    SCOPED_TRACE(c.name);
    const bv::testing::HeldFileRead read = bv::testing::held_read_of(root_ / c.stuck);
    local_retrieval::IndexRunEnv env = services_->run_env;
    env.root_check_timeout = 200ms;
    env.kept_file_read = read.call;
    const auto open = [&](const std::string& path) {
      auto read = read_kept_file(*state_, id, path, env);
      return read ? std::string(read->begin(), read->end()) : read.error();
    };
    const auto card_agrees = [&](bool held_now) {
      auto listed = list_folder_grants(*state_, {});
      ASSERT_TRUE(listed.has_value()) << listed.error();
      ASSERT_EQ(listed->size(), 1u);
      const bool root_held = held_now && c.stuck == "stuck.md";
      EXPECT_EQ((*listed)[0].not_answering, root_held);
      EXPECT_EQ((*listed)[0].not_answering_dirs,
                held_now && !root_held ? std::vector<std::string>{"usb"} : std::vector<std::string>{});
    };
    const std::string other_text = c.other == "top.md" ? "kept in the folder" : "kept on the drive";

    EXPECT_EQ(open(c.stuck), kKeptFileNotAnsweringText);
    EXPECT_EQ(open(c.other), kKeptFileNotAnsweringText);
    EXPECT_EQ(found_files(), c.found_while_held);
    card_agrees(true);

    reach.clock.advance(reach.fresh + 1s);
    EXPECT_EQ(found_files(), all);
    card_agrees(false);
    EXPECT_EQ(open(c.other), other_text);
    EXPECT_EQ(open(c.stuck), kKeptFileNotAnsweringText);
    EXPECT_EQ(read.reads->load(), 2);
    EXPECT_EQ(open(c.stuck), kKeptFileNotAnsweringText);
    EXPECT_EQ(read.reads->load(), 2);
    EXPECT_EQ(open(c.other), other_text);
    EXPECT_EQ(found_files(), all);
    card_agrees(false);

    ASSERT_TRUE(read.held->open(60s));
    EXPECT_TRUE(eventually([&] { return open(c.stuck).starts_with("stuck on"); }));
  }
}

// A walk's step in a plain directory that never comes back: every reader
// has the directory not answering while the walk's give-up holds it (its
// files out of searches, the card naming it, opening one of them saying so),
// and within two fresh times all of them have it back; the next catch-up
// passes the directory over, with what the index holds of it, without a
// second stuck walk that would hold it again.
TEST_F(AwayDriveTest, AWalkStepHeldInAPlainDirectoryHoldsItForEveryReaderAlikeAndThenNone) {
  folder_index::ReachTestClock reach(std::chrono::minutes(1));
  fail_loads_ = true;  // the catch-ups remove, and have nothing to embed first
  auto held = std::make_shared<bv::testing::HeldCall>();
  auto hanging = std::make_shared<std::atomic<bool>>(false);
  services_->run_env.root_check_timeout = 200ms;
  services_->run_env.walk_step = [held, hanging](std::string_view place) {
    if (hanging->load() && (place == "sub" || place.starts_with("sub/"))) held->pass();
  };
  write_text(root_ / "sub" / "inner.md", "kept in a directory");
  write_text(root_ / "top.md", "kept in the folder");
  write_text(root_ / "old.md", "deleted while the directory hangs");
  write_text(root_ / "older.md", "deleted later");
  const std::string id = record_kept(root_);
  write_file(id, "sub/inner.md", {"i1"});
  write_file(id, "top.md", {"t1"});
  write_file(id, "old.md", {"o1"});
  write_file(id, "older.md", {"o2"});
  const std::size_t walks_before = bv::testing::live_threads_named({"folder-walk"});
  ASSERT_TRUE(spawn_worker(id, root_));
  const auto removed = [&](std::string_view path) {
    return eventually([&] {
      folder_clock_.advance(std::chrono::seconds(10));
      return live_chunks(path) == "0";
    });
  };
  const auto card_says = [&](const std::vector<std::string>& dirs) {
    auto listed = list_folder_grants(*state_, {});
    EXPECT_TRUE(listed.has_value()) << listed.error();
    return listed && listed->size() == 1 && !(*listed)[0].not_answering &&
           (*listed)[0].not_answering_dirs == dirs;
  };
  const auto open = [&](const std::string& path) {
    auto read = read_kept_file(*state_, id, path, services_->run_env);
    return read ? std::string(read->begin(), read->end()) : read.error();
  };

  hanging->store(true);
  fs::remove(root_ / "old.md");
  wake();
  ASSERT_TRUE(held->wait_held(60s));
  EXPECT_TRUE(removed("old.md")) << "the catch-up did not go on";
  EXPECT_EQ(found_files(), (std::vector<std::string>{"older.md", "top.md"}));
  EXPECT_TRUE(card_says({"sub"}));
  EXPECT_EQ(open("sub/inner.md"), kKeptFileNotAnsweringText);
  EXPECT_EQ(open("top.md"), "kept in the folder");

  reach.clock.advance(reach.fresh + 1s);
  EXPECT_EQ(found_files(), (std::vector<std::string>{"older.md", "sub/inner.md", "top.md"}));
  EXPECT_TRUE(card_says({}));
  EXPECT_EQ(open("sub/inner.md"), "kept in a directory");

  fs::remove(root_ / "older.md");
  wake();
  EXPECT_TRUE(removed("older.md")) << "the second catch-up did not go on";
  EXPECT_TRUE(walk_threads_at_most(walks_before + 1));
  EXPECT_EQ(live_chunks("sub/inner.md"), "1");
  EXPECT_EQ(found_files(), (std::vector<std::string>{"sub/inner.md", "top.md"}));
  EXPECT_TRUE(card_says({}));

  EXPECT_TRUE(held->open(60s));
  stop_workers();
  EXPECT_TRUE(walk_threads_at_most(walks_before));
}

// A drive an automounter mounted in a directory of its own (below /media,
// here a tmpfs over it in the private namespace) and took away with its
// directory: it counts as not connected, and the catch-up that follows keeps
// what the index holds of it; plugged in again, it is back in searches.
TEST_F(AwayDriveTest, AnAutomountedDriveTakenAwayWithItsDirectoryKeepsItsIndex) {
  if (!bv::testing::can_mount_privately()) GTEST_SKIP() << "no user namespaces here";
  fail_loads_ = true;
  run_in_child([&] {
    ASSERT_TRUE(bv::testing::enter_private_mounts());
    // Where the automounter mounts, made private to this child.
    const fs::path media = fs::is_directory("/media") ? fs::path("/media") : fs::path("/run");
    ASSERT_EQ(::mount("media", media.c_str(), "tmpfs", 0, nullptr), 0);
    const fs::path root = media == "/media" ? fs::path("/media/user") : fs::path("/run/media/user");
    fs::create_directories(root);
    const fs::path usb = root / "USB";
    const auto plug_in = [&] {
      fs::create_directories(usb);
      ASSERT_EQ(::mount("drive", usb.c_str(), "tmpfs", 0, nullptr), 0);
      write_text(usb / "keeper.md", "kept on the drive");
    };
    plug_in();
    write_text(root / "top.md", "kept in the folder");
    const std::string id = record_kept(root);
    write_file(id, "USB/keeper.md", {"k1"});
    write_file(id, "top.md", {"t1"});
    record_drive(id, root, "USB");
    ASSERT_TRUE(spawn_worker(id, root));
    const std::vector<std::string> both{"USB/keeper.md", "top.md"};
    EXPECT_EQ(found_files(), both);

    ASSERT_EQ(::umount(usb.c_str()), 0);
    fs::remove(usb);
    EXPECT_TRUE(found_after_a_look({"top.md"}));
    auto listed = list_folder_grants(*state_, {});
    ASSERT_TRUE(listed.has_value()) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].unmounted_dirs, std::vector<std::string>{"USB"});
    // A file the index holds and the disk does not: the catch-up that
    // removes it, in the same pass, keeps or removes the drive's files.
    write_file(id, "gone.md", {"g1"});
    wake();
    EXPECT_TRUE(eventually([&] { return live_chunks("gone.md") == "0"; })) << "no catch-up ran";
    EXPECT_EQ(live_chunks("USB/keeper.md"), "1");

    plug_in();
    EXPECT_TRUE(found_after_a_look(both));
    stop_workers();
    EXPECT_EQ(::umount(usb.c_str()), 0);
  });
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::retrieval::testing

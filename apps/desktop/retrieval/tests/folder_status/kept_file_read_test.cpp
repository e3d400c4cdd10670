// Reading a kept file for viewing: the folder must still be kept and the file
// indexed, the path must stay beneath the folder through links and "..",
// and 50 MiB is the most that is read.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "../folder_grants/folder_fixture.hpp"
#include "retrieval/folder_status.hpp"
#include "test-support/held_call.hpp"
#include "test-support/poll.hpp"

namespace bv::retrieval::testing {
namespace {
namespace BV_UNITY_ID {

namespace lr = local_retrieval;

class KeptFileReadTest : public FolderGrantTest {
 protected:
  KeptFileReadTest() { id_ = record_kept(root_); }
  // A file on disk with live chunks, as an index pass leaves it.
  void indexed(const std::string& path, std::string_view text) {
    write_text(kept_ / path, text);
    write_file(id_, path, {path + "#0"});
  }
  std::string error_of(const std::string& path) {
    auto read = read_kept_file(*state_, id_, path);
    return read ? std::string("<read>") : read.error();
  }
  std::string id_;
};

TEST_F(KeptFileReadTest, AnIndexedFileIsReadWhole) {
  indexed("notes/plan.md", "# Plan\nship it\n");
  auto read = read_kept_file(*state_, id_, "notes/plan.md");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(std::string(read->begin(), read->end()), "# Plan\nship it\n");
}

TEST_F(KeptFileReadTest, GoneFoldersAndFilesAreNamed) {
  indexed("a.txt", "alpha");
  indexed("b.txt", "beta");
  write_text(kept_ / "unindexed.txt", "never indexed");
  fs::remove(kept_ / "b.txt");
  EXPECT_EQ(error_of("b.txt"), "the file was moved or deleted");
  EXPECT_EQ(error_of("unindexed.txt"), "this file isn't in the folder");
  {
    auto index = state_->local_index.lock();
    ASSERT_OK(lr::store_revoke_folder(**index, id_));
  }
  EXPECT_EQ(error_of("a.txt"), "this folder is no longer kept on this computer");
}

// A kept folder whose own drive is away says what its card says, whichever
// way the drive went, never that the file was moved or that the folder is
// no longer kept: a root recorded as a drive's mount point that is an empty
// directory now (an unplugged stick), one whose directory the automounter
// took with it, and a root that is gone with no drive known to have gone.
TEST_F(KeptFileReadTest, AFileOfAFolderWhoseOwnDriveIsAwaySaysTheCardsWords) {
  indexed("a.txt", "alpha");
  struct stat st {};
  ASSERT_EQ(::stat(root_.c_str(), &st), 0);
  const auto record = [&](bool mount_point) {
    auto index = state_->local_index.lock();
    ASSERT_OK(lr::store_set_recorded_root(**index, id_,
                                          lr::RecordedRoot{static_cast<std::uint64_t>(st.st_dev), mount_point, {}}));
  };
  const fs::path aside = dir_ / "aside";
  struct Case {
    const char* name;
    bool mount_point;
    bool root_there;  // as an empty directory
    std::string_view said;
  };
  for (const Case& c : {Case{"an unplugged stick's empty mount point", true, true, kKeptFileDriveAwayText},
                        Case{"a stick's mount point taken away", true, false, kKeptFileDriveAwayText},
                        Case{"a root gone", false, false, kKeptFolderMissingText}}) {
    SCOPED_TRACE(c.name);
    record(c.mount_point);
    fs::rename(root_, aside);
    if (c.root_there) fs::create_directories(root_);
    EXPECT_EQ(error_of("a.txt"), c.said);
    if (c.root_there) fs::remove(root_);
    // Back, as the drive's mount point it was recorded as.
    fs::rename(aside, root_);
    record(false);
    EXPECT_EQ(error_of("a.txt"), "<read>");
  }
}

// A drive below a kept folder whose looks answer and whose data does not
// come (a share answering from its attribute cache): opening one of its
// files says its drive isn't answering after the bound, and another of its
// files at once while that read hangs; the files on the folder's own drive
// are read meanwhile. Once the read comes back, the drive's files read again.
TEST_F(KeptFileReadTest, AReadStuckOnADriveBelowTheFolderHoldsOnlyThatDrivesFiles) {
  using namespace std::chrono_literals;
  indexed("usb/a.md", "on the drive");
  indexed("usb/b.md", "also on the drive");
  indexed("top.md", "on the folder's own drive");
  {
    struct stat st {};
    ASSERT_EQ(::stat(root_.c_str(), &st), 0);
    auto index = state_->local_index.lock();
    ASSERT_OK(lr::store_set_recorded_root(**index, id_,
                                          lr::RecordedRoot{static_cast<std::uint64_t>(st.st_dev), false, {"usb"}}));
  }
  auto held = std::make_shared<bv::testing::HeldCall>();
  auto first = std::make_shared<std::atomic<bool>>(true);
  lr::IndexRunEnv env;
  env.root_check_timeout = 1s;
  env.kept_file_read = [held, first](int fd, void* into, std::size_t size) {
    if (first->exchange(false)) held->pass();
    return ::read(fd, into, size);
  };
  const auto open = [&](const std::string& path) {
    auto read = read_kept_file(*state_, id_, path, env);
    return read ? std::string(read->begin(), read->end()) : read.error();
  };
  EXPECT_EQ(open("usb/a.md"), kKeptFileNotAnsweringText);
  EXPECT_EQ(open("top.md"), "on the folder's own drive");
  EXPECT_EQ(open("usb/b.md"), kKeptFileNotAnsweringText);
  ASSERT_TRUE(held->open(60'000ms));
  EXPECT_TRUE(bv::testing::poll_until([&] { return open("usb/b.md") == "also on the drive"; },
                                      std::chrono::steady_clock::now() + 60s));
}

// A file below a drive whose read fails with an I/O error: when the drive
// is away once looked at again (a network drive that died, a stick pulled
// out during the read), opening it says what the card says of its drive;
// while the drive is still there, that the file couldn't be read.
TEST_F(KeptFileReadTest, AFileWhoseReadFailsSaysTheCardsWordsWhenItsDriveWentMeanwhile) {
  indexed("usb/a.md", "on the drive");
  {
    struct stat st {};
    ASSERT_EQ(::stat(root_.c_str(), &st), 0);
    auto index = state_->local_index.lock();
    ASSERT_OK(lr::store_set_recorded_root(**index, id_,
                                          lr::RecordedRoot{static_cast<std::uint64_t>(st.st_dev), false, {"usb"}}));
  }
  for (const bool goes : {true, false}) {
    SCOPED_TRACE(goes ? "the drive goes" : "the drive stays");
    auto gone = std::make_shared<std::atomic<bool>>(false);
    lr::IndexRunEnv env;
    env.mount_state = [gone](const fs::path&) { return *gone ? lr::MountState::Away : lr::MountState::Mounted; };
    env.kept_file_read = [gone, goes](int, void*, std::size_t) -> ssize_t {
      if (goes) *gone = true;
      errno = EIO;
      return -1;
    };
    auto read = read_kept_file(*state_, id_, "usb/a.md", env);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), goes ? kKeptFileDriveAwayText : kKeptFileReadText);
  }
}

TEST_F(KeptFileReadTest, PathsLeadingOutOfTheFolderAreRefused) {
  write_text(dir_ / "outside" / "secret.txt", "not kept");
  write_text(kept_ / "inner.txt", "kept");
  ASSERT_EQ(::symlink((dir_ / "outside" / "secret.txt").c_str(), (kept_ / "link.txt").c_str()), 0);
  write_file(id_, "link.txt", {"link#0"});
  write_file(id_, "../outside/secret.txt", {"up#0"});
  EXPECT_EQ(error_of("link.txt"), "this file isn't in the folder");
  EXPECT_EQ(error_of("../outside/secret.txt"), "this file isn't in the folder");
  // A link that stays inside the folder is fine.
  ASSERT_EQ(::symlink("inner.txt", (kept_ / "inner-link.txt").c_str()), 0);
  write_file(id_, "inner-link.txt", {"inner#0"});
  EXPECT_EQ(error_of("inner-link.txt"), "<read>");
}

TEST_F(KeptFileReadTest, FiftyMebibytesAreReadAndOneByteMoreIsRefused) {
  const std::size_t limit = 52'428'800;
  indexed("exact.bin", std::string(limit, 'x'));
  indexed("over.bin", std::string(limit + 1, 'x'));
  auto exact = read_kept_file(*state_, id_, "exact.bin");
  ASSERT_TRUE(exact.has_value()) << exact.error();
  EXPECT_EQ(exact->size(), limit);
  EXPECT_EQ(error_of("over.bin"), "the file is too large to show here");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::retrieval::testing

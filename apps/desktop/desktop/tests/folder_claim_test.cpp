// The data folder's claim at the start, below its window: a lock file that is
// a link (a copied or shared folder can hold one) is neither followed nor
// locked; a drive that cannot lock files is said as such, and the folder is
// not opened; a folder held by another descriptor is taken, and its mode left
// as its holder keeps it; a folder that cannot be made says why, with the
// error that stopped it; each reason a folder cannot be written says what to
// do for it, and a full disk is said though the lock file needs no block.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "desktop/app.hpp"
#include "internal.hpp"
#include "temp_dir.hpp"
#include "test-support/as_nobody.hpp"

namespace bv::desktop {
namespace {
namespace BV_UNITY_ID {

namespace fs = std::filesystem;
using testing::TempDir;

// What the claim came to: "claimed", or the refusal's title and body.
std::string claim(const fs::path& folder, int (*lock)(int, int) = nullptr) {
  auto claimed = detail::try_claim_data_folder(folder, lock);
  if (!claimed) return claimed.error().title + ": " + claimed.error().body;
  ::close(*claimed);
  return "claimed";
}

bool says(const std::string& said, std::string_view words) { return said.find(words) != std::string::npos; }

TEST(FolderClaim, ALockFileThatIsALinkIsNeitherFollowedNorLocked) {
  // A link to nothing, which the claim would create outside the folder; a
  // link to a file, which it would lock.
  for (const bool target_exists : {false, true}) {
    SCOPED_TRACE(target_exists ? "a link to a file" : "a link to nothing");
    TempDir dir;
    const fs::path folder = dir / "data";
    const fs::path outside = dir / "elsewhere.lock";
    fs::create_directories(folder);
    if (target_exists) testing::write_text(outside, "kept");
    fs::create_symlink(outside, folder / std::string(kFolderLockFileName));
    const std::string said = claim(folder);
    EXPECT_TRUE(said.starts_with(kFolderUnusableTitle)) << said;
    EXPECT_TRUE(says(said, kFolderLockIsALinkText)) << said;
    EXPECT_TRUE(says(said, folder.string())) << said;
    EXPECT_EQ(fs::exists(outside), target_exists);
    if (target_exists) {
      EXPECT_EQ(testing::read_text(outside), "kept");
    }
  }
}

TEST(FolderClaim, EachLockThatFailsIsSaidInTheUsersWords) {
  TempDir dir;
  const fs::path folder = dir / "data";
  fs::create_directories(folder);
  // A drive that cannot lock files: NFS without its lock service, and file
  // systems with no locks at all (some CIFS and FUSE ones).
  static int lock_error = 0;
  for (const int error : {ENOLCK, EOPNOTSUPP, ENOSYS}) {
    SCOPED_TRACE(::strerrorname_np(error));
    lock_error = error;
    const std::string no_locking = claim(folder, [](int, int) -> int {
      errno = lock_error;
      return -1;
    });
    EXPECT_TRUE(no_locking.starts_with(kFolderUnusableTitle)) << no_locking;
    EXPECT_TRUE(says(no_locking, kFolderNoLockingText)) << no_locking;
    EXPECT_FALSE(says(no_locking, kFolderUnwritableTitle)) << no_locking;
  }

  // Another program's lock, on a descriptor of its own.
  const int other = ::open((folder / std::string(kFolderLockFileName)).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(claim(folder), std::string(kFolderTakenTitle) + ": " + std::string(kFolderTakenText));
  ::close(other);
  EXPECT_EQ(claim(folder), "claimed");
}

// A second launch refused on a folder another program holds leaves the
// folder as that program keeps it; the claim that takes it makes it private.
TEST(FolderClaim, AClaimRefusedOnAHeldFolderLeavesItsModeAlone) {
  TempDir dir;
  const fs::path folder = dir / "data";
  fs::create_directories(folder);
  const int other = ::open((folder / std::string(kFolderLockFileName)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0750), 0);
  const auto mode = [&] {
    struct stat st {};
    return ::stat(folder.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  EXPECT_EQ(claim(folder), std::string(kFolderTakenTitle) + ": " + std::string(kFolderTakenText));
  EXPECT_EQ(mode(), 0750u);
  ::close(other);
  EXPECT_EQ(claim(folder), "claimed");
  EXPECT_EQ(mode(), 0700u);
}

// The user's own folder is claimed whatever its mode (one that lost its
// owner's bits to a `chmod -R` slip among them) and made private; another
// user's is refused with nothing made in it. Permission checks do not hold
// for root, so each claim runs as an unprivileged user.
TEST(FolderClaim, AnOwnFolderIsClaimedWhateverItsModeAndAnotherUsersIsLeftUntouched) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  struct Case {
    const char* name;
    mode_t mode;
    bool lock_file;
    bool own;
  };
  for (const Case& c : {Case{"0600 with its lock file", 0600, true, true},
                        Case{"0400 with its lock file", 0400, true, true},
                        Case{"0500 without a lock file", 0500, false, true}, Case{"0755", 0755, false, true},
                        Case{"another user's, open to all", 0777, false, false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::all);
    const fs::path folder = dir / "data";
    fs::create_directories(folder);
    const fs::path lock_file = folder / std::string(kFolderLockFileName);
    if (c.lock_file) testing::write_text(lock_file, "");
    const uid_t owner = c.own ? 65534 : 0;
    if (c.lock_file) {
      ASSERT_EQ(::chown(lock_file.c_str(), owner, owner), 0);
    }
    ASSERT_EQ(::chown(folder.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    const std::string said = bv::testing::as_nobody([&] { return claim(folder); });
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    if (c.own) {
      EXPECT_EQ(said, "claimed");
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    } else {
      EXPECT_TRUE(said.starts_with(kFolderUnwritableTitle)) << said;
      EXPECT_TRUE(says(said, kFolderNotYoursText)) << said;
      EXPECT_EQ(st.st_mode & 07777, c.mode);
      EXPECT_FALSE(fs::exists(lock_file));
    }
  }
}

// Made by someone who may not write where the folder goes (the test drops
// to an unprivileged user where it runs as root).
TEST(FolderClaim, AFolderThatCannotBeMadeSaysWhyWithTheErrorThatStoppedIt) {
  TempDir dir;
  const fs::path parent = dir / "not-yours";
  fs::create_directories(parent);
  ASSERT_EQ(::chmod(parent.c_str(), 0555), 0);
  const fs::path folder = parent / "data";
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    if (::getuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(2);
    const std::string said = claim(folder);
    const bool written = ::write(out[1], said.data(), said.size()) == static_cast<ssize_t>(said.size());
    _exit(written ? 0 : 3);
  }
  ::close(out[1]);
  std::string said;
  char buffer[512];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod(parent.c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(said.starts_with(kFolderUnwritableTitle)) << said;
  EXPECT_TRUE(says(said, kFolderNotYoursText)) << said;
  EXPECT_FALSE(fs::exists(folder));
}

// What the claim says for each reason a folder cannot be written, and what
// to do for that reason, never another reason's advice.
TEST(FolderClaim, EachReasonAFolderCannotBeWrittenSaysWhatToDoForIt) {
  TempDir dir;
  const fs::path folder = dir / "data";
  fs::create_directories(folder);
  testing::write_text(dir / "a file", "not a folder");
  struct Case {
    const char* name;
    fs::path folder;
    int error;
    std::string_view why;
    std::string_view what_to_do;
  };
  const std::string_view all_advice[] = {kFolderReadOnlyWhatToDo, kFolderFullWhatToDo, kFolderQuotaWhatToDo,
                                         kFolderNotYoursWhatToDo, kFolderIsAFileWhatToDo, kFolderOtherWhatToDo};
  for (const Case& c : {Case{"read-only", folder, EROFS, kFolderReadOnlyText, kFolderReadOnlyWhatToDo},
                        Case{"full", folder, ENOSPC, kFolderFullText, kFolderFullWhatToDo},
                        Case{"over its quota", folder, EDQUOT, kFolderQuotaText, kFolderQuotaWhatToDo},
                        Case{"not the user's", folder, EACCES, kFolderNotYoursText, kFolderNotYoursWhatToDo},
                        Case{"a file in its place", dir / "a file", EEXIST, kFolderIsAFileText, kFolderIsAFileWhatToDo},
                        Case{"another error", folder, EIO, std::strerror(EIO), kFolderOtherWhatToDo}}) {
    SCOPED_TRACE(c.name);
    const auto refusal = detail::folder_unwritable(c.folder, c.error);
    EXPECT_EQ(refusal.title, kFolderUnwritableTitle);
    EXPECT_TRUE(says(refusal.body, c.why)) << refusal.body;
    for (std::string_view advice : all_advice) EXPECT_EQ(says(refusal.body, advice), advice == c.what_to_do) << refusal.body;
  }
}

// A folder an earlier run used, on a disk filled to its last byte: its lock
// file is there and locks without a block, and the claim still says that the
// disk is full; once space is freed the folder is claimed. In a mount
// namespace of a child's own, on a small file system made there.
TEST(FolderClaim, AFullDiskIsSaidThoughTheLockFileIsThere) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system of its own";
  TempDir dir;
  const fs::path folder = dir / "data";
  fs::create_directories(folder);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
      _exit(2);
    std::string said;
    {
      const int lock = ::open((folder / std::string(kFolderLockFileName)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (lock < 0 || ::write(lock, "4242\n", 5) != 5) _exit(3);
      ::close(lock);
      const int filler = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      const std::string chunk(1 << 12, 'x');
      while (::write(filler, chunk.data(), chunk.size()) > 0) {
      }
      if (errno != ENOSPC) _exit(4);
      ::close(filler);
      said = claim(folder) + "\n";
      ::unlink((folder / "filler").c_str());
      said += claim(folder);
    }
    const bool written = ::write(out[1], said.data(), said.size()) == static_cast<ssize_t>(said.size());
    _exit(written ? 0 : 5);
  }
  ::close(out[1]);
  std::string said;
  char buffer[1024];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string full = said.substr(0, said.find('\n'));
  EXPECT_TRUE(full.starts_with(kFolderUnwritableTitle)) << said;
  EXPECT_TRUE(says(full, kFolderFullText)) << said;
  EXPECT_TRUE(says(full, kFolderFullWhatToDo)) << said;
  EXPECT_EQ(said.substr(said.find('\n') + 1), "claimed");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop

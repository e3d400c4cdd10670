// The data folder is one running program's: a lock file in it, locked (flock)
// on a descriptor kept open for the run, so the lock goes with the process
// however it ends. The single instance on the session bus cannot see a
// program of another login, or of a bus of its own; the folder sees both. A
// second program on a folder another holds, and a program whose folder
// cannot be written (read-only, full, over its quota, not the user's), say so
// in a window of their own, with what to do for that reason, and end once it
// is closed: neither touches what the folder keeps.
//
// The lock file is never followed where it is a link: a folder copied or
// shared from elsewhere may hold one, and the claim would create or lock a
// file outside the folder. A drive that cannot lock files (NFS without its
// lock service) leaves the claim unknown, and a folder two programs may write
// at once is not opened.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "base/atomic_file.hpp"
#include "desktop/paths.hpp"
#include "internal.hpp"

namespace bv::desktop::detail {

namespace {

int g_claim = -1;  // the locked descriptor, open for the rest of the run

struct UnwritableReason {
  std::string why;
  std::string_view what_to_do;
};

// Why the folder cannot be written, in the user's words, with what to do for
// that reason: asked of the disk it is on (or would be), then of the error;
// else the error's own words.
UnwritableReason unwritable_reason(const std::filesystem::path& folder, int error) {
  std::error_code ec;
  std::filesystem::path at = folder;
  while (!std::filesystem::exists(at, ec) && at.has_parent_path() && at != at.parent_path()) at = at.parent_path();
  if (std::filesystem::exists(folder, ec) && !std::filesystem::is_directory(folder, ec))
    return {std::string(kFolderIsAFileText), kFolderIsAFileWhatToDo};
  struct statvfs disk {};
  const bool asked = ::statvfs(at.c_str(), &disk) == 0;
  if (error == EROFS || (asked && (disk.f_flag & ST_RDONLY))) return {std::string(kFolderReadOnlyText), kFolderReadOnlyWhatToDo};
  if (error == EDQUOT) return {std::string(kFolderQuotaText), kFolderQuotaWhatToDo};
  if (error == ENOSPC || (asked && disk.f_bavail == 0)) return {std::string(kFolderFullText), kFolderFullWhatToDo};
  if (error == EACCES || error == EPERM) return {std::string(kFolderNotYoursText), kFolderNotYoursWhatToDo};
  return {std::string(std::strerror(error)) + ".", kFolderOtherWhatToDo};
}

// Whether the folder takes the writes a start makes: the room they need,
// written to a file of no name in it (or, where the drive makes none, a named
// one that goes at once) and flushed to the disk. A full disk, a used-up
// quota or a folder that went read-only refuses it, where opening and locking
// a lock file that is already there needs no block; so does a disk with only
// a few pages left, on which the start's own first writes (the sign-in it
// reads back among them) would fail later and be said as something else.
// 0, or the error.
constexpr std::size_t kStartRoomBytes = 128 * 1024;

int probe_write(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  std::filesystem::path named;
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    named = folder / "running.lock.check";
    fd = ::open(named.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) return errno;
  const std::string block(4096, '\0');
  int error = 0;
  for (std::size_t written = 0; error == 0 && written < kStartRoomBytes; written += block.size()) {
    errno = 0;
    const ssize_t wrote = ::write(fd, block.data(), block.size());
    if (wrote != static_cast<ssize_t>(block.size())) error = wrote < 0 && errno != 0 ? errno : ENOSPC;
  }
  if (error == 0 && ::fdatasync(fd) != 0) error = errno;
  ::close(fd);
  if (!named.empty()) ::unlink(named.c_str());
  return error;
}

FolderRefusal unusable(const std::filesystem::path& folder, std::string_view why) {
  std::string body(why);
  body.append(" (").append(folder.string()).append(")");
  return {std::string(kFolderUnusableTitle), std::move(body)};
}

// The folder made where missing, and one of another user's refused as the
// mode change would be, before anything is made in it: 0, or the error. A
// folder just made is private at once; one that lost its owner's own bits (a
// `chmod -R 600` slip) gets them back, as the lock file could not be made in
// it otherwise and no program can be using it as it is.
int make_own_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  const bool made = std::filesystem::create_directories(folder, ec);
  if (ec) return ec.value() != 0 ? ec.value() : EIO;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return errno;
  if (st.st_uid != ::geteuid() && ::geteuid() != 0) return EPERM;
  const mode_t mode = made ? kPrivateDirMode : (st.st_mode & 07777) | S_IRWXU;
  if (mode == (st.st_mode & 07777)) return 0;
  return ::chmod(folder.c_str(), mode) == 0 ? 0 : errno;
}

}  // namespace

[[noreturn]] void stop_with_window(std::string_view title, std::string_view body) {
  // Said on standard error too, for whatever started the program.
  std::string line = std::string(title) + ": " + std::string(body) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  GtkWidget* window = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                             std::string(title).c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(window), "%s", std::string(body).c_str());
  gtk_window_set_title(GTK_WINDOW(window), std::string(title).c_str());
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(window));
  gtk_widget_destroy(window);
  std::fflush(nullptr);
  std::_Exit(1);
}

FolderRefusal folder_unwritable(const std::filesystem::path& folder, int error) {
  std::string body(kFolderUnwritableText);
  const UnwritableReason reason = unwritable_reason(folder, error);
  body.append(" (").append(folder.string()).append("): ").append(reason.why);
  body.append(" ").append(reason.what_to_do);
  return {std::string(kFolderUnwritableTitle), std::move(body)};
}

std::expected<int, FolderRefusal> try_claim_data_folder(const std::filesystem::path& folder, int (*lock)(int, int)) {
  if (const int error = make_own_folder(folder); error != 0) return std::unexpected(folder_unwritable(folder, error));
  const std::filesystem::path file = folder / kFolderLockFileName;
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP) return std::unexpected(unusable(folder, kFolderLockIsALinkText));
    return std::unexpected(folder_unwritable(folder, error));
  }
  if ((lock ? lock : ::flock)(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::unexpected(FolderRefusal{std::string(kFolderTakenTitle), std::string(kFolderTakenText)});
    // No lock service (NFS), or a file system that has no locks at all (some
    // CIFS and FUSE ones): the drive cannot lock files.
    if (error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS)
      return std::unexpected(unusable(folder, kFolderNoLockingText));
    return std::unexpected(folder_unwritable(folder, error));
  }
  // Made private only once claimed: a launch refused on a folder another
  // program holds changes nothing in it.
  if (::chmod(folder.c_str(), kPrivateDirMode) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(folder_unwritable(folder, error));
  }
  if (const int error = probe_write(folder); error != 0) {
    ::close(fd);
    return std::unexpected(folder_unwritable(folder, error));
  }
  return fd;
}

int data_folder_claim() { return g_claim; }

int disk_refusal_in(std::string_view words) {
  // The system's words for each reason, and SQLite's for a full disk and a
  // file it may not write (the disk itself is asked whether it is read-only).
  for (const int error : {ENOSPC, EDQUOT, EROFS, EACCES, EPERM})
    if (words.find(std::strerror(error)) != std::string_view::npos) return error;
  if (words.find("database or disk is full") != std::string_view::npos) return ENOSPC;
  if (words.find("readonly database") != std::string_view::npos) return EACCES;
  return 0;
}

void stop_setup(const std::filesystem::path& folder, std::string_view message, std::string_view detail) {
  // A step that could not write is said as the start's check says it; one
  // whose words tell no reason is asked of the folder again, as a block's
  // worth may have gone since the check.
  int error = disk_refusal_in(detail);
  if (error == 0) error = probe_write(folder);
  if (error == ENOSPC || error == EDQUOT || error == EROFS || error == EACCES || error == EPERM) {
    const FolderRefusal refusal = folder_unwritable(folder, error);
    std::string line = std::string(message);
    if (!detail.empty()) line.append(": ").append(detail);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    stop_with_window(refusal.title, refusal.body);
  }
  stop_startup(message, detail);
}

void claim_data_folder(const std::filesystem::path& folder) {
  if (g_claim >= 0) return;
  auto claim = try_claim_data_folder(folder);
  if (!claim) stop_with_window(claim.error().title, claim.error().body);
  g_claim = *claim;
}

}  // namespace bv::desktop::detail

// The data folder is one running program's: a lock file in it, locked (flock)
// on a descriptor kept open for the run, so the lock goes with the process
// however it ends. The single instance on the session bus cannot see a
// program of another login, or of a bus of its own; the folder sees both. A
// second program on a folder another holds, and a program whose folder
// cannot be written, say so in a window of their own and end once it is
// closed: neither touches what the folder keeps.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "desktop/paths.hpp"
#include "internal.hpp"

namespace bv::desktop::detail {

namespace {

int g_claim = -1;  // the locked descriptor, open for the rest of the run

// Why the folder cannot be written, in the user's words: asked of the disk
// it is on (or would be), then of the error; else the error's own words.
std::string unwritable_reason(const std::filesystem::path& folder, int error, std::string_view detail) {
  std::error_code ec;
  std::filesystem::path at = folder;
  while (!std::filesystem::exists(at, ec) && at.has_parent_path() && at != at.parent_path()) at = at.parent_path();
  if (std::filesystem::exists(folder, ec) && !std::filesystem::is_directory(folder, ec)) return std::string(kFolderIsAFileText);
  struct statvfs disk {};
  const bool asked = ::statvfs(at.c_str(), &disk) == 0;
  if (error == EROFS || (asked && (disk.f_flag & ST_RDONLY))) return std::string(kFolderReadOnlyText);
  if (error == ENOSPC || error == EDQUOT || (asked && disk.f_bavail == 0)) return std::string(kFolderFullText);
  if (error == EACCES || error == EPERM) return std::string(kFolderNotYoursText);
  return std::string(detail.empty() ? std::string_view(std::strerror(error)) : detail) + ".";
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

void stop_folder_unwritable(const std::filesystem::path& folder, int error, std::string_view detail) {
  stop_with_window(kFolderUnwritableTitle, std::string(kFolderUnwritableText) + " (" + folder.string() + "): " +
                                               unwritable_reason(folder, error, detail) + " " +
                                               std::string(kFolderUnwritableWhatToDo));
}

void claim_data_folder(const std::filesystem::path& folder) {
  if (g_claim >= 0) return;
  const std::filesystem::path file = folder / kFolderLockFileName;
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) stop_folder_unwritable(folder, errno, {});
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) stop_with_window(kFolderTakenTitle, kFolderTakenText);
    stop_folder_unwritable(folder, error, {});
  }
  g_claim = fd;
}

}  // namespace bv::desktop::detail

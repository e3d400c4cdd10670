#pragma once
// Whether the data folder this run claimed is still there: the directory at
// its path is the one claimed (its device and inode), and the lock file the
// run holds still has its name in it. A folder deleted, or moved away (and
// perhaps another made at its path), is not, until the same folder is put
// back. What writes into the folder asks here first, so a folder gone is
// never made again holding only what was written after it went.
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>

namespace bv::private_stores {

// Said where a write was refused because the folder is gone: this, ": " and
// the sentence below.
inline constexpr std::string_view kFolderGone = "folder_gone";
inline constexpr std::string_view kFolderGoneText = "the data folder was deleted or moved while Brisvander ran";
// The whole error text: kFolderGone, ": " and kFolderGoneText.
std::string folder_gone_error();

class DataFolderPresence {
 public:
  // folder: the claimed folder; lock: the descriptor its lock is held on and
  // lock_name the lock file's name in it (-1 and empty for none).
  DataFolderPresence(std::filesystem::path folder, int lock, std::string lock_name);

  // Asks the disk now and remembers the answer. It may wait on a drive that
  // does not answer: never on the window's thread.
  bool check() const;
  // What the last check found; no file call.
  bool known_there() const { return there_.load(); }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  int lock_;
  std::string lock_name_;
  bool known_ = false;  // the folder's identity could be read at the claim
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  mutable std::atomic<bool> there_{true};
};

}  // namespace bv::private_stores

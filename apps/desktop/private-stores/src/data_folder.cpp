#include "private-stores/data_folder.hpp"

#include <sys/stat.h>

#include <utility>

namespace bv::private_stores {

std::string folder_gone_error() {
  std::string text(kFolderGone);
  text += ": ";
  text += kFolderGoneText;
  return text;
}

DataFolderPresence::DataFolderPresence(std::filesystem::path folder, int lock, std::string lock_name)
    : folder_(std::move(folder)), lock_(lock), lock_name_(std::move(lock_name)) {
  struct stat st {};
  if (::stat(folder_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    known_ = true;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
}

bool DataFolderPresence::check() const {
  bool there = true;
  struct stat st {};
  if (::stat(folder_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (known_ && (st.st_dev != dev_ || st.st_ino != ino_)))
    there = false;
  if (there && lock_ >= 0) {
    // The lock file unlinked (an `rm -rf` takes it first) or replaced: the
    // folder that holds it is going, or is not the claimed one.
    struct stat held {};
    struct stat named {};
    const std::filesystem::path file = folder_ / lock_name_;
    if (::fstat(lock_, &held) != 0 || held.st_nlink == 0 || ::lstat(file.c_str(), &named) != 0 ||
        named.st_dev != held.st_dev || named.st_ino != held.st_ino)
      there = false;
  }
  there_.store(there);
  return there;
}

}  // namespace bv::private_stores

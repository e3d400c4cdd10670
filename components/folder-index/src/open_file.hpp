#pragma once
// One file opened for the walk: a regular file, never through a final link,
// never blocking, read to at most one byte past the size limit.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "fd.hpp"
#include "folder-index/walk.hpp"

namespace bv::folder_index::detail {

// The reason for a failed open: a link (ELOOP under O_NOFOLLOW) or a socket
// is not a regular file; anything else is the system's text.
SkipReason open_failure(int err);

class OpenFile {
 public:
  static std::expected<OpenFile, SkipReason> open(int dir_fd, const char* name);

  // One read of up to kBinaryTestBytes; the bytes are kept for the hash,
  // which must run on the same thread.
  std::expected<bool, SkipReason> head_has_nul();

  // The size seen when opened decides TooLarge first; a file that grows
  // past the limit while read is TooLarge too. With `moved`, the file is
  // read in pieces a slow drive brings well within a bounded walk's bound,
  // each told to it as it comes.
  std::expected<SnapshotFile, SkipReason> hash(std::filesystem::path path, std::string rel,
                                               const std::function<void()>& moved = {});

 private:
  Fd fd_;
  std::uint64_t size_ = 0;
  std::size_t head_len_ = 0;  // bytes of the binary test, in the thread's buffer
  bool head_read_ = false;
};

}  // namespace bv::folder_index::detail

#pragma once
// An owned file descriptor, bounded reads and the system's error texts.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/unique_fd.hpp"

namespace bv::folder_index {

using Fd = UniqueFd;

// "Permission denied (os error 13)", as file errors are shown to users.
inline std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// Reads until end of file or until limit bytes are held; false (errno set) on a read error.
inline bool read_up_to(int fd, std::size_t limit, std::string& out) {
  out.clear();
  char buf[65536];
  while (out.size() < limit) {
    const std::size_t want = std::min(sizeof buf, limit - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace bv::folder_index

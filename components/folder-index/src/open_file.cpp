/*
 * Turns a name in an open directory into the SHA-256 of the file's bytes, or the reason it is
 * passed over. The optional binary test reads the head, and the hash carries on from the offset
 * that read left. Head bytes and digest are thread-local, so no other file's test may run on the
 * thread between a file's test and its hash.
 */
#include "open_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/sha256.hpp"

namespace bv::folder_index::detail {

namespace fs = std::filesystem;

SkipReason open_failure(int err) {
  // O_NOFOLLOW meets a link as ELOOP; a socket cannot be opened at all.
  if (err == ELOOP || err == ENXIO) return SkipReason::unreadable(std::string(kNotRegularFileMessage));
  return SkipReason::unreadable(os_error_text(err));
}

std::expected<OpenFile, SkipReason> OpenFile::open(int dir_fd, const char* name) {
  // O_NONBLOCK lets the open of a FIFO with no writer return at once, for the type check below to
  // turn away.
  Fd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::unexpected(open_failure(errno));
  struct stat st {};
  // Asked of the descriptor, so type and size belong to the file that will be read even if the
  // name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(SkipReason::unreadable(os_error_text(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(SkipReason::unreadable(std::string(kNotRegularFileMessage)));
  OpenFile f;
  f.fd_ = std::move(fd);
  f.size_ = static_cast<std::uint64_t>(st.st_size);
  return f;
}

namespace {

// Buffers of the thread that walks: no allocation per file.
std::uint8_t* head_buffer() {
  static thread_local std::array<std::uint8_t, kBinaryTestBytes> buf;
  return buf.data();
}

}  // namespace

std::expected<bool, SkipReason> OpenFile::head_has_nul() {
  ssize_t n;
  do n = ::read(fd_.get(), head_buffer(), kBinaryTestBytes);
  while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(SkipReason::unreadable(os_error_text(errno)));
  head_len_ = static_cast<std::size_t>(n);
  head_read_ = true;
  return std::memchr(head_buffer(), 0, head_len_) != nullptr;
}

std::expected<SnapshotFile, SkipReason> OpenFile::hash(fs::path path, std::string rel,
                                                       const std::function<void()>& moved) {
  if (size_ > kWalkSizeLimit) return std::unexpected(SkipReason::too_large(size_));
  // One digest context per thread, reset by each finish.
  static thread_local Sha256 sha;
  std::uint64_t total = 0;
  bool at_end = false;
  if (head_read_) {
    sha.update(std::span<const std::uint8_t>(head_buffer(), head_len_));
    total = head_len_;
    // A short read of a regular file is its end: no second read for small files.
    at_end = head_len_ < kBinaryTestBytes;
  }
  static thread_local std::array<std::uint8_t, 1 << 16> buf;
  // 16 KiB: about a second at 13 KB/s, against a bound of five.
  const std::size_t piece = moved ? std::size_t{1} << 14 : buf.size();
  while (!at_end) {
    // Caps the total at one past the limit: at exactly the limit this asks for 1 byte, which tells
    // a file ending there from a longer one; at limit + 1 it is 0.
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(piece, kWalkSizeLimit + 1 - std::min(total, kWalkSizeLimit + 1)));
    if (want == 0) break;
    const ssize_t n = ::read(fd_.get(), buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, as finishing the digest may change errno; without that finish, the partial
      // state would leak into this thread's next hash.
      const int err = errno;
      (void)sha.finish();
      return std::unexpected(SkipReason::unreadable(os_error_text(err)));
    }
    if (n == 0) break;
    sha.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    total += static_cast<std::uint64_t>(n);
    if (moved) moved();
  }
  if (total > kWalkSizeLimit) {
    (void)sha.finish();
    struct stat st {};
    // The total stops at limit + 1, so the present size is asked for; on failure, 0 loses to the
    // total.
    const std::uint64_t now = ::fstat(fd_.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return std::unexpected(SkipReason::too_large(std::max(now, total)));
  }
  return SnapshotFile{std::move(path), std::move(rel), sha.finish_hex(), total};
}

}  // namespace bv::folder_index::detail

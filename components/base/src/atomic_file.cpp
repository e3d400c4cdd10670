#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/random.hpp"

namespace bv {

namespace fs = std::filesystem;

fs::path partial_path_for(const fs::path& target) {
  fs::path p = target;
  p += ".partial";
  return p;
}

namespace {
std::string errno_text(std::string_view what, const fs::path& path, int err) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(err));
}

void sync_parent(const fs::path& target) {
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}
}  // namespace

namespace {

enum class Stage { write, flush, close, rename };
struct Failure {
  Stage stage;
  int err;
};

// Writes the bytes to the open partial file, flushes and closes it and
// renames it over the target; on a failure the partial file goes.
std::optional<Failure> fill_and_rename(int fd, const fs::path& partial, const fs::path& target,
                                       std::span<const std::uint8_t> bytes) {
  const auto failed = [&](Stage stage, int err, bool open) {
    if (open) ::close(fd);
    ::unlink(partial.c_str());
    return Failure{stage, err};
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(Stage::write, errno, true);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return failed(Stage::flush, errno, true);
  if (::close(fd) != 0) return failed(Stage::close, errno, false);
  if (::rename(partial.c_str(), target.c_str()) != 0) return failed(Stage::rename, errno, false);
  sync_parent(target);
  return std::nullopt;
}

std::string random_hex(std::size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<std::uint8_t> raw(bytes);
  fill_random(raw);
  std::string out;
  for (std::uint8_t b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

}  // namespace

Result<void> write_file_atomic(const fs::path& target, std::span<const std::uint8_t> bytes, mode_t mode) {
  const fs::path partial = partial_path_for(target);
  // A partial file left by an interrupted write is stale: start afresh.
  ::unlink(partial.c_str());
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail(errno_text("cannot create", partial, errno));
  // The umask may have narrowed the mode; the caller's mode is what counts.
  ::fchmod(fd, mode);
  auto failure = fill_and_rename(fd, partial, target, bytes);
  if (!failure) return {};
  switch (failure->stage) {
    case Stage::write: return fail(errno_text("cannot write", partial, failure->err));
    case Stage::flush: return fail(errno_text("cannot flush", partial, failure->err));
    case Stage::close: return fail(errno_text("cannot close", partial, failure->err));
    case Stage::rename: break;
  }
  return fail(errno_text("cannot replace", target, failure->err));
}

Result<void> replace_file_atomic(const fs::path& chosen, std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  fs::path target = chosen;
  // Written in place, a link's file took the bytes: it still does.
  if (fs::is_symlink(fs::symlink_status(chosen, ec))) {
    fs::path real = fs::weakly_canonical(chosen, ec);
    if (!ec) target = real;
  }
  struct stat st {};
  const bool replacing = ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  for (int tries = 0; tries < 16; ++tries) {
    const fs::path partial = dir / ("." + random_hex(8) + ".partial");
    int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return fail(std::strerror(errno));
    if (replacing && ::fchmod(fd, st.st_mode & 07777) != 0) {
      int err = errno;
      ::close(fd);
      ::unlink(partial.c_str());
      return fail(std::strerror(err));
    }
    auto failure = fill_and_rename(fd, partial, target, bytes);
    if (failure) return fail(std::strerror(failure->err));
    return {};
  }
  return fail(std::strerror(EEXIST));
}

Result<void> write_file_atomic(const fs::path& target, std::string_view text, mode_t mode) {
  return write_file_atomic(target, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), mode);
}

Result<void> ensure_dir(const fs::path& dir, mode_t mode) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("cannot create folder {}: {}", dir.string(), ec.message()));
  if (::chmod(dir.c_str(), mode) != 0) return fail(errno_text("cannot set the mode of", dir, errno));
  return {};
}

std::error_code make_dirs_within(const fs::path& root, const fs::path& dir, mode_t mode) {
  const auto errc = [](int err) { return std::error_code(err, std::generic_category()); };
  const fs::path inside = dir.lexically_normal().lexically_relative(root.lexically_normal());
  if (inside.empty() || *inside.begin() == "..") return errc(EINVAL);
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return errc(errno);
  if (!S_ISDIR(st.st_mode)) return errc(ENOTDIR);
  fs::path at = root;
  for (const auto& part : inside) {
    if (part == "." || part.empty()) continue;
    at /= part;
    if (::mkdir(at.c_str(), mode) != 0 && errno != EEXIST) return errc(errno);
    if (::stat(at.c_str(), &st) != 0) return errc(errno);
    if (!S_ISDIR(st.st_mode)) return errc(ENOTDIR);
  }
  return {};
}

Result<std::string> read_file(const fs::path& path, std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text("cannot open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(errno_text("cannot read", path, err));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      return fail(fmt::format("file {} is larger than {} bytes", path.string(), max_bytes));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace bv

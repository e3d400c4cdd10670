#include "base/checked_library.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "base/sha256.hpp"
#include "base/unique_fd.hpp"

namespace bv {

namespace fs = std::filesystem;

namespace {

using Fd = UniqueFd;

std::atomic<unsigned> g_open_serial{0};

bool private_stat(const struct stat& st) {
  const bool owner_ok = st.st_uid == ::geteuid() || st.st_uid == 0;
  return owner_ok && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string loader_error(const std::string& spelled, const fs::path& real) {
  const char* e = ::dlerror();
  std::string text = e != nullptr ? e : "unknown dynamic loader error";
  // Show the file's own path rather than the descriptor path it was mapped through.
  for (std::size_t at = text.find(spelled); at != std::string::npos; at = text.find(spelled, at)) {
    text.replace(at, spelled.size(), real.string());
    at += real.string().size();
  }
  return text;
}

std::unexpected<CheckedLibraryError> refused(std::string text) {
  return std::unexpected(CheckedLibraryError{CheckedLibraryError::Kind::Refused, std::move(text)});
}

std::string errno_text(const fs::path& path) { return fmt::format("{}: {}", path.string(), std::strerror(errno)); }

}  // namespace

bool private_to_us(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && private_stat(st);
}

Result<std::string> sha256_fd_hex(int fd, const fs::path& shown) {
  Sha256 hasher;
  std::uint8_t buf[1 << 16];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("cannot read {}: {}", shown.string(), std::strerror(errno)));
    if (n == 0) break;
    hasher.update(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
    offset += n;
  }
  return hasher.finish_hex();
}

Result<std::string> sha256_file_hex(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
  return sha256_fd_hex(fd.get(), path);
}

std::expected<UniqueFd, CheckedLibraryError> open_library_file(const fs::path& path) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) return refused(errno_text(path));
  struct stat st {};
  if (::fstat(dir_fd.get(), &st) != 0) return refused(errno_text(dir));
  if (!private_stat(st)) {
    return refused(fmt::format("{} is not a private folder: other users can change it", dir.string()));
  }
  Fd fd(::openat(dir_fd.get(), path.filename().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return refused(errno_text(path));
  if (::fstat(fd.get(), &st) != 0) return refused(errno_text(path));
  if (!S_ISREG(st.st_mode)) return refused(fmt::format("{} is not a regular file", path.string()));
  if (!private_stat(st)) return refused(fmt::format("{} can be changed by other users", path.string()));
  return fd;
}

std::expected<CheckedLibrary, CheckedLibraryError> open_checked_library(const fs::path& path,
                                                                      std::optional<std::string_view> pin,
                                                                      const char* symbol, int flags) {
  auto fd = open_library_file(path);
  if (!fd) return std::unexpected(fd.error());
  return load_library_file(fd->get(), path, pin, symbol, flags);
}

std::expected<CheckedLibrary, CheckedLibraryError> load_library_file(int fd, const fs::path& path,
                                                                   std::optional<std::string_view> pin,
                                                                   const char* symbol, int flags) {
  // The file may have been held open for hours since it was found: one that
  // others can now write could be changed after the hash below.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refused(errno_text(path));
  if (!S_ISREG(st.st_mode)) return refused(fmt::format("{} is not a regular file", path.string()));
  if (!private_stat(st)) return refused(fmt::format("{} can be changed by other users", path.string()));
  if (pin) {
    auto digest = sha256_fd_hex(fd, path);
    if (!digest) return refused(digest.error());
    if (*digest != *pin) return refused(fmt::format("{} does not match its pinned SHA-256", path.string()));
  }
  // The dynamic loader takes an already-loaded object whose path text is the
  // same, and descriptor numbers are reused; each open therefore gets a
  // spelling of its own.
  std::string spelled = "/proc/self/fd/";
  for (unsigned i = g_open_serial.fetch_add(1); i > 0; --i) spelled += "./";
  spelled += std::to_string(fd);

  ::dlerror();
  void* handle = ::dlopen(spelled.c_str(), flags);
  if (handle == nullptr) return refused(loader_error(spelled, path));
  CheckedLibrary out;
  out.handle = handle;
  if (symbol != nullptr) {
    ::dlerror();
    out.symbol = ::dlsym(handle, symbol);
    if (out.symbol == nullptr) {
      std::string why = loader_error(spelled, path);
      ::dlclose(handle);
      return std::unexpected(CheckedLibraryError{CheckedLibraryError::Kind::MissingSymbol, std::move(why)});
    }
  }
  return out;
}

}  // namespace bv

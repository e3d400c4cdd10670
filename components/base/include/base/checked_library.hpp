#pragma once
// Shared libraries the program loads itself at run time. A library is taken
// only from a folder that no other user can change, and, with a pin, only
// when the bytes hashed from the very descriptor the dynamic loader maps
// match it, so what was checked is what runs.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace bv {

struct CheckedLibraryError {
  enum class Kind {
    Refused,        // unreadable, not private, not a regular file, not the pinned bytes, or not loadable
    MissingSymbol,  // loaded, but without the asked-for entry point
  };
  Kind kind = Kind::Refused;
  std::string text;  // names the file by its own path
};

struct CheckedLibrary {
  void* handle = nullptr;  // from dlopen; the caller owns it
  void* symbol = nullptr;  // the asked-for entry point, when one was asked for
};

// Opens `path` with dlopen(flags) through a /proc/self/fd spelling of its
// descriptor. The loader then knows the library by that spelling and its
// soname only, so `$ORIGIN` in the library names no folder: load a library's
// neighbours first and it binds to them by soname.
std::expected<CheckedLibrary, CheckedLibraryError> open_checked_library(const std::filesystem::path& path,
                                                                      std::optional<std::string_view> pin,
                                                                      const char* symbol, int flags);

// The same in two steps, for a library checked now and loaded later: the
// file opened (O_NOFOLLOW, O_CLOEXEC) from a private folder, a private
// regular file; then, from that descriptor, the pin hashed and the library
// loaded. A copy renamed or removed in between leaves the held file as it
// was; one written in place fails the pin.
std::expected<UniqueFd, CheckedLibraryError> open_library_file(const std::filesystem::path& path);
std::expected<CheckedLibrary, CheckedLibraryError> load_library_file(int fd, const std::filesystem::path& path,
                                                                   std::optional<std::string_view> pin,
                                                                   const char* symbol, int flags);

// Owned by us or root, and no write bit for group or others.
bool private_to_us(const std::filesystem::path& path);

// SHA-256 of everything readable from the descriptor (read by offset, so the
// descriptor's position is left alone); `shown` names it in errors.
Result<std::string> sha256_fd_hex(int fd, const std::filesystem::path& shown);
// SHA-256 of a file's contents.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

}  // namespace bv

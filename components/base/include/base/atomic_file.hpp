#pragma once
// Files are written atomically: the bytes go to "<target>.partial" beside the
// target, are flushed to disk, and the partial file is renamed over the target.
// A crash before the rename leaves the old file whole; the next write replaces
// the stale partial file.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

#include "base/result.hpp"

namespace bv {

inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateDirMode = 0700;
inline constexpr mode_t kPublicFileMode = 0644;

std::filesystem::path partial_path_for(const std::filesystem::path& target);

Result<void> write_file_atomic(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                               mode_t mode = kPrivateFileMode);
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view text,
                               mode_t mode = kPrivateFileMode);

// Saves a file where the user chose, in a folder of theirs: as write_file_atomic,
// but the temporary beside the target has a hidden name of its own
// (".<random>.partial"), so no file of the user's is ever taken for a stale
// one, and the file gets the mode it would have had written in place: the
// replaced file's own, else 0666 less the umask. A link is followed, its file
// replaced. A failure removes the temporary; an existing target is as it was.
// The error is the system's text.
Result<void> replace_file_atomic(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

// Creates the folder (and missing parents) and sets the folder itself to mode.
Result<void> ensure_dir(const std::filesystem::path& dir, mode_t mode = kPrivateDirMode);

// Creates the folder and its missing parents beneath `root` (each made with
// mode, less the umask), never `root` itself nor anything above it: a data
// folder deleted or moved under the running program is not made again around
// one folder of it. Gives the system's error: ENOENT where root is gone,
// ENOTDIR where it or a part of the folder is not a folder, EINVAL where the
// folder is not beneath root.
std::error_code make_dirs_within(const std::filesystem::path& root, const std::filesystem::path& dir,
                                 mode_t mode = kPrivateDirMode);

// Reads a whole file, refusing files larger than max_bytes.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace bv

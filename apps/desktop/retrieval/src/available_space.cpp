// Free space of the file system that holds a folder, from the mount list.
#include <sys/statvfs.h>

#include <sstream>

#include "base/atomic_file.hpp"
#include "retrieval/models.hpp"

namespace bv::retrieval {

namespace fs = std::filesystem;

namespace {

// A generous bound on the mount list; a longer one is not trusted.
constexpr std::size_t kMountListLimit = 8u << 20;

// The kernel writes space, tab, newline and backslash in mount points as
// three-digit octal escapes.
std::string unescape_mount_point(std::string_view field) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) && octal(field[i + 3])) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(field[i]);
  }
  return out;
}

// The number of leading components of `path` that `mount` covers, or none
// when the mount point is not a leading part of it.
std::optional<std::size_t> covered_components(const fs::path& mount, const fs::path& path) {
  auto p = path.begin();
  std::size_t n = 0;
  for (const fs::path& part : mount) {
    if (part.empty()) continue;  // a trailing separator
    if (p == path.end() || part != *p) return std::nullopt;
    ++p;
    ++n;
  }
  return n;
}

std::optional<std::uint64_t> statvfs_free(const fs::path& mount_point) {
  struct statvfs st {};
  if (::statvfs(mount_point.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace

std::optional<std::uint64_t> available_space(const fs::path& folder, const SpaceProbe& probe) {
  auto list = read_file(probe.mounts, kMountListLimit);
  if (!list) return std::nullopt;
  const fs::path target = folder.lexically_normal();
  std::optional<fs::path> best;
  std::size_t best_len = 0;
  std::istringstream lines(*list);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string device, mount_point;
    if (!(fields >> device >> mount_point)) continue;
    fs::path mount = fs::path(unescape_mount_point(mount_point)).lexically_normal();
    if (!mount.is_absolute()) continue;
    auto covered = covered_components(mount, target);
    if (covered && (!best || *covered >= best_len)) {
      best = std::move(mount);
      best_len = *covered;
    }
  }
  if (!best) return std::nullopt;
  return probe.free_bytes ? probe.free_bytes(*best) : statvfs_free(*best);
}

}  // namespace bv::retrieval

#pragma once
// The byte budget of a cache: a tenth of the space an unprivileged user may
// still fill on the disk that holds the data folder, at most 2 GiB. The disks
// are every mount but the kernel's pseudo file systems, so a data folder on
// overlay, tmpfs or fuse still gets a budget.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bv::private_stores {

inline constexpr std::uint64_t kMaxCacheBudget = 2147483648;  // 2 GiB

struct Mount {
  std::string mount_point;
  std::string fs_type;
};

struct Disk {
  std::filesystem::path mount_point;
  std::uint64_t available = 0;  // bytes for unprivileged users
};

// The mounts of a "/proc/self/mountinfo" text, in its order, octal escapes
// of the mount point decoded; malformed lines are skipped.
std::vector<Mount> parse_mountinfo(std::string_view text);
// proc, sysfs, cgroup and the other kernel file systems that hold no files.
bool is_pseudo_file_system(std::string_view fs_type);
// The listed disks of this process with their available bytes (statvfs);
// a mount that cannot be measured is left out.
std::vector<Disk> system_disks();

// The disk whose mount point is the longest that contains the folder,
// compared component by component (of equals, the later one), then a tenth
// of its available bytes, at most 2 GiB; 0 when no disk contains it.
std::uint64_t byte_budget(const std::filesystem::path& data_dir, std::span<const Disk> disks);

}  // namespace bv::private_stores

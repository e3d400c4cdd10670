#include "private-stores/disks.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/mountinfo.hpp"

namespace bv::private_stores {

namespace fs = std::filesystem;

namespace {

std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    auto next = line.find(' ', at);
    if (next == std::string_view::npos) next = line.size();
    if (next > at) fields.push_back(line.substr(at, next - at));
    at = next + 1;
  }
  return fields;
}

// The number of components of `mount` when `dir` lies at or below it,
// compared component by component; 0 when it does not. Both absolute.
std::size_t containing_depth(const fs::path& mount, const fs::path& dir) {
  auto m = mount.begin();
  auto d = dir.begin();
  std::size_t depth = 0;
  for (; m != mount.end(); ++m, ++d) {
    if (m->empty()) continue;  // a trailing separator
    if (d == dir.end() || *m != *d) return 0;
    ++depth;
  }
  return depth;
}

}  // namespace

std::vector<Mount> parse_mountinfo(std::string_view text) {
  std::vector<Mount> mounts;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    auto fields = split_spaces(text.substr(at, end - at));
    at = end + 1;
    // id parent major:minor root mount-point options [optional...] - type source super-options
    auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
    if (fields.size() < 5 || dash == fields.end() || dash - fields.begin() < 6 || dash + 1 == fields.end()) continue;
    std::string point = unescape_mountinfo_field(fields[4]);
    if (point.empty() || point.front() != '/') continue;
    mounts.push_back({std::move(point), std::string(*(dash + 1))});
  }
  return mounts;
}

bool is_pseudo_file_system(std::string_view fs_type) {
  static constexpr std::array<std::string_view, 22> kPseudo = {
      "autofs",  "binfmt_misc", "bpf",       "cgroup",    "cgroup2",   "configfs", "debugfs", "devpts",
      "devtmpfs", "efivarfs",   "fusectl",   "hugetlbfs", "mqueue",    "nsfs",     "proc",    "pstore",
      "rpc_pipefs", "securityfs", "selinuxfs", "sysfs",   "tracefs",   "ramfs"};
  return std::find(kPseudo.begin(), kPseudo.end(), fs_type) != kPseudo.end();
}

std::vector<Disk> system_disks() {
  auto text = read_file("/proc/self/mountinfo", 16u << 20);
  if (!text) return {};
  std::vector<Disk> disks;
  for (auto& mount : parse_mountinfo(*text)) {
    if (is_pseudo_file_system(mount.fs_type)) continue;
    struct statvfs st {};
    if (::statvfs(mount.mount_point.c_str(), &st) != 0) continue;
    disks.push_back({mount.mount_point, static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize});
  }
  return disks;
}

std::uint64_t byte_budget(const fs::path& data_dir, std::span<const Disk> disks) {
  std::error_code ec;
  // The folder may not exist yet: its nearest existing parent decides, links resolved.
  fs::path dir = fs::weakly_canonical(data_dir, ec);
  if (ec || !dir.is_absolute()) return 0;
  const Disk* best = nullptr;
  std::size_t best_depth = 0;
  for (const auto& disk : disks) {
    if (!disk.mount_point.is_absolute()) continue;
    std::size_t depth = containing_depth(disk.mount_point.lexically_normal(), dir);
    if (depth == 0) continue;
    if (!best || depth >= best_depth) {
      best = &disk;
      best_depth = depth;
    }
  }
  if (!best) return 0;
  return std::min(best->available / 10, kMaxCacheBudget);
}

}  // namespace bv::private_stores

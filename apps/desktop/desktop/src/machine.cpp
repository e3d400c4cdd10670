#include "desktop/machine.hpp"

#include <sys/statvfs.h>

#include <mutex>
#include <system_error>

#include "retrieval/app_environment.hpp"

namespace bv::desktop {

namespace {
std::mutex g_profile_mutex;
std::optional<MachineProfile> g_profile;
}  // namespace

void install_machine_profile(const MachineProfile& profile) {
  std::lock_guard lock(g_profile_mutex);
  if (!g_profile) g_profile = profile;
}

std::optional<MachineProfile> current_machine_profile() {
  std::lock_guard lock(g_profile_mutex);
  return g_profile;
}

std::optional<std::uint64_t> free_disk_space_at(const std::filesystem::path& path) {
  // The folder that holds the path: itself, or the nearest parent that exists.
  std::filesystem::path folder = path;
  std::error_code ec;
  while (!folder.empty() && !std::filesystem::exists(folder, ec)) {
    std::filesystem::path parent = folder.parent_path();
    if (parent == folder) return std::nullopt;
    folder = std::move(parent);
  }
  if (folder.empty()) return std::nullopt;
  struct statvfs fs {};
  if (::statvfs(folder.c_str(), &fs) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_frsize);
}

records::LiveStartCheck live_start_readiness(const dispatch::AppHandle& app) {
  auto registered = app.state().try_state<LiveStartProbes>();
  static const LiveStartProbes machine;
  const LiveStartProbes& probes = registered ? *registered : machine;
  const std::uint64_t available = probes.memory ? probes.memory().available_bytes : 0;
  std::optional<std::uint64_t> free_disk;
  if (auto data = retrieval::resolve_app_data_dir(app); data && probes.free_disk) free_disk = probes.free_disk(*data);
  return records::live_start_check(available, free_disk);
}

}  // namespace bv::desktop

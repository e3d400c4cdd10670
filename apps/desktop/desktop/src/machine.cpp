#include "desktop/machine.hpp"

#include <mutex>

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

}  // namespace bv::desktop

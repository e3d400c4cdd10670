#include "desktop/machine.hpp"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

namespace bv::desktop {

namespace {
constexpr std::uint64_t kGiB = 1ull << 30;
std::mutex g_profile_mutex;
std::optional<MachineProfile> g_profile;
}  // namespace

std::uint64_t MachineProfile::worker_threads() const {
  if (low_memory) return 1;
  if (cores <= 2 || total_memory <= 8 * kGiB || cores < 4) return 1;
  if (cores < 16) return cores / 4;
  return 4;
}

std::string MachineProfile::describe() const {
  bool large = !low_memory && cores >= 8 && total_memory >= 16 * kGiB;
  return fmt::format(
      "profile cores={} ram_gb={} embed_per_s={} constrained={} -> decode_threads={} round_files={} "
      "rerank_depth=20 model_idle_grace_s={}",
      cores, total_memory / kGiB, embed_per_s, low_memory ? "true" : "false", worker_threads(), large ? 500 : 250,
      large ? 300 : 60);
}

void MachineProfile::install() const {
  std::lock_guard lock(g_profile_mutex);
  if (!g_profile) g_profile = *this;
}

std::optional<MachineProfile> MachineProfile::current() {
  std::lock_guard lock(g_profile_mutex);
  return g_profile;
}

MachineProfile machine_profile_from_env(std::uint64_t total_memory, bool low_memory, double embed_per_s) {
  const char* forced = std::getenv("BRISVANDER_PROFILE");
  if (forced && std::strcmp(forced, "floor") == 0) return MachineProfile{2, 8 * kGiB, 0, false};
  unsigned n = std::thread::hardware_concurrency();
  return MachineProfile{n == 0 ? 1u : n, total_memory, embed_per_s, low_memory};
}

MemoryProbe probe_memory() {
  MemoryProbe p;
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kb = 0;
  std::string unit;
  while (in >> key >> kb) {
    std::getline(in, unit);
    if (key == "MemTotal:") p.total = kb * 1024;
    if (key == "MemAvailable:") p.available = kb * 1024;
  }
  p.low_memory = p.available < 1610612736ull || p.total <= 8 * kGiB;
  return p;
}

std::optional<std::uint64_t> probe_process_memory() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) {
      std::istringstream fields(line.substr(6));
      std::uint64_t kb = 0;
      if (fields >> kb) return kb * 1024;
    }
  }
  return std::nullopt;
}

}  // namespace bv::desktop

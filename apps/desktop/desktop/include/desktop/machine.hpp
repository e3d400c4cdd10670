#pragma once
// The machine profile measured at start-up: processors, memory, a measured
// speed and the low-memory flag; it fixes the decode thread count.
#include <cstdint>
#include <optional>
#include <string>

namespace bv::desktop {

struct MachineProfile {
  std::uint64_t cores = 1;
  std::uint64_t total_memory = 0;
  double embed_per_s = 0;
  bool low_memory = false;

  std::uint64_t worker_threads() const;
  std::string describe() const;
  // Records this profile process-wide unless one is recorded already.
  void install() const;
  // The recorded profile, or none before start-up recorded one.
  static std::optional<MachineProfile> current();
};

// BRISVANDER_PROFILE=floor gives the minimal profile (2 cores, 8 GiB).
MachineProfile machine_profile_from_env(std::uint64_t total_memory, bool low_memory, double embed_per_s);

struct MemoryProbe {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  bool low_memory = false;
};
MemoryProbe probe_memory();

// Resident size of this process in bytes, from /proc/self/status.
std::optional<std::uint64_t> probe_process_memory();

}  // namespace bv::desktop

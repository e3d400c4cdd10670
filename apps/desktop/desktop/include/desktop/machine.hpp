#pragma once
// The machine profile measured at start-up, recorded once per process; the
// profile, its worker counts and the probes are the retrieval library's.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "dispatch/dispatch.hpp"
#include "local-retrieval/probe/probe.hpp"
#include "records/results.hpp"

namespace bv::desktop {

using local_retrieval::machine_profile_from_env;
using local_retrieval::MachineProfile;
using local_retrieval::MemoryProbe;
using local_retrieval::probe_memory;
using local_retrieval::probe_process_memory;

// Records this profile process-wide unless one is recorded already.
void install_machine_profile(const MachineProfile& profile);
// The recorded profile, or none before start-up recorded one.
std::optional<MachineProfile> current_machine_profile();

// The free space, in bytes, of the file system that holds `path`: the folder
// itself or, when it does not exist yet, its nearest existing parent. None
// when that cannot be read.
std::optional<std::uint64_t> free_disk_space_at(const std::filesystem::path& path);

// What the live start check measures; a test registers its own in the
// application state, the product uses the machine's.
struct LiveStartProbes {
  std::function<MemoryProbe()> memory = [] { return probe_memory(); };
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_disk = free_disk_space_at;
};

// Whether the machine has the memory and disk space for a live session: the
// available memory and the free space of the data folder's disk. Never fails.
records::LiveStartCheck live_start_readiness(const dispatch::AppHandle& app);

}  // namespace bv::desktop
